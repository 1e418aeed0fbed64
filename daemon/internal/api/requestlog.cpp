#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "base/strings.h"
#include "logging/log.h"

namespace tv::api {
namespace {

std::atomic<uint64_t> request_counter{0};

constexpr std::string_view kSecretKeyNeedles[] = {"password",  "passwd",     "secret",
                                                  "token",     "credential", "apikey",
                                                  "accesskey", "privatekey", "authorization"};

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTruncatedMarker = "[REDACTED: truncated, could not scrub]";

// LimitedBuffer keeps the first kMaxLoggedBody bytes written to it.
struct LimitedBuffer {
  std::string buf;
  bool capped = false;
  void Write(std::string_view data) {
    size_t room = kMaxLoggedBody - buf.size();
    if (data.size() > room) capped = true;
    buf.append(data.substr(0, std::min(room, data.size())));
  }
};

// RefusalLog keeps refusals (401, and the guard's 403) from flooding the
// log, however many addresses they come from: in each period, the first
// refusal of a peer address and status is logged in full while the
// period's budget lasts; the rest are only counted, and the count is logged
// in one line once the period is over, with the next request logged.
class RefusalLog {
 public:
  explicit RefusalLog(base::Duration period) : period_(period) {}

  // Admit reports whether a refusal of peer ("ip status") is logged in full.
  bool Admit(const std::string& peer) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!open_ || now - start_ >= period_) {
      Report();
      open_ = true;
      start_ = now;
    }
    // The keys logged are at most the budget, so this set stays small.
    if (logged_.size() < kRefusalBudget && logged_.insert(peer).second) return true;
    ++unlogged_;
    return false;
  }
  // Flush logs the count of a period that is over.
  void Flush() {
    std::lock_guard lock(mu_);
    if (open_ && std::chrono::steady_clock::now() - start_ >= period_) {
      Report();
      open_ = false;
    }
  }

 private:
  // Report logs the period's count and starts afresh.
  void Report() {
    if (unlogged_ > 0)
      logging::Warn("api requests refused", {{"count", unlogged_}, {"period", period_}});
    unlogged_ = 0;
    logged_.clear();
  }

  const base::Duration period_;

  std::mutex mu_;
  bool open_ = false;                           // a period has begun; guarded by mu_
  std::chrono::steady_clock::time_point start_;  // of the period; guarded by mu_
  std::set<std::string, std::less<>> logged_;    // keys logged in full; guarded by mu_
  uint64_t unlogged_ = 0;                       // refusals only counted; guarded by mu_
};

// What the log line needs of one request, shared with its stream.
struct Record {
  uint64_t id = 0;
  bool verbose = false;
  int status = 0;
  int64_t bytes = 0;
  std::optional<LimitedBuffer> request_body;
  std::optional<LimitedBuffer> response_body;
  std::chrono::steady_clock::time_point start;
  std::vector<std::string> secret_names;
  std::shared_ptr<RefusalLog> refusals;  // of the handler

  void Wrote(std::string_view data, const base::Error& err) {
    if (status == 0) status = 200;
    if (!err) bytes += static_cast<int64_t>(data.size());
    if (response_body) response_body->Write(data);
  }
};

void LogRequest(const Record& rec, const http::Request& r, const std::string* panic) {
  // A refusal may come from anyone: what it quotes of the request is cut.
  const bool refused = rec.status == 401 || rec.status == 403;
  if (refused) {
    if (!rec.refusals->Admit(r.remote_ip + " " + std::to_string(rec.status))) return;
  } else {
    rec.refusals->Flush();
  }
  auto quote = [refused](std::string text) { return refused ? QuoteCapped(text) : text; };
  logging::Attrs attrs = {
      {"request_id", rec.id},
      {"method", quote(r.method)},
      {"path", quote(r.path)},
      {"status", rec.status},
      {"duration", std::chrono::steady_clock::now() - rec.start},
      {"bytes", rec.bytes},
      {"remote_addr", r.remote_addr},
  };
  if (panic != nullptr) attrs.emplace_back("panic", *panic);
  if (rec.verbose) {
    std::string query = ScrubQuery(r.ParsedQuery());
    if (!query.empty()) attrs.emplace_back("query", quote(std::move(query)));
    const LimitedBuffer empty;
    const LimitedBuffer& in = rec.request_body ? *rec.request_body : empty;
    const LimitedBuffer& out = rec.response_body ? *rec.response_body : empty;
    attrs.emplace_back("request_body", ScrubBody(in.buf, in.capped, rec.secret_names));
    attrs.emplace_back("response_body", ScrubBody(out.buf, out.capped, rec.secret_names));
    if (in.capped || out.capped) attrs.emplace_back("body_truncated", true);
  }
  int level = rec.status >= 500   ? logging::LevelError
              : rec.status >= 400 ? logging::LevelWarn
                                  : logging::LevelDebug;
  logging::Log(level, "api request", attrs);
}

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Recorder watches what a handler answers; while a stream runs, the same
// record watches the stream's writer.
class Recorder final : public http::ResponseWriter {
 public:
  Recorder(http::ResponseWriter& inner, std::shared_ptr<Record> rec, const http::Request& r)
      : inner_(inner), rec_(std::move(rec)), request_(r) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int code) override {
    if (rec_->status == 0) rec_->status = code;
    inner_.WriteHeader(code);
  }
  base::Error Write(std::string_view data) override {
    base::Error err = inner_.Write(data);
    rec_->Wrote(data, err);
    return err;
  }
  base::Error WriteShared(const http::SharedBytes& data) override {
    base::Error err = inner_.WriteShared(data);
    rec_->Wrote(*data, err);
    return err;
  }
  bool Flush() override {
    if (rec_->status == 0) rec_->status = 200;
    return inner_.Flush();
  }
  bool Backlogged() override { return inner_.Backlogged(); }
  bool Stream(http::StreamFunc fn) override {
    std::shared_ptr<Record> rec = rec_;
    const http::Request* r = &request_;
    // The stream's line is written when the stream ends.
    bool ok = inner_.Stream([rec, r, fn = std::move(fn)](http::ResponseWriter& out) {
      Recorder stream(out, rec, *r);
      try {
        fn(stream);
      } catch (...) {
        std::string text = FaultText(std::current_exception());
        LogRequest(*rec, *r, &text);
        throw;
      }
      LogRequest(*rec, *r, nullptr);
    });
    if (ok) {
      if (rec_->status == 0) rec_->status = 200;
      streaming_ = true;
    }
    return ok;
  }
  bool StreamAsync(std::shared_ptr<http::Pump> pump) override {
    // The stream's line is written when the stream ends.
    class Logged final : public http::Pump {
     public:
      Logged(std::shared_ptr<http::Pump> inner, std::shared_ptr<Record> rec,
             const http::Request& r)
          : inner_(std::move(inner)), rec_(std::move(rec)), request_(r) {}
      std::optional<base::Clock::time_point> Run(http::ResponseWriter& out,
                                                 const http::Waker& wake) override {
        Recorder stream(out, rec_, request_);
        try {
          return inner_->Run(stream, wake);
        } catch (...) {
          fault_ = FaultText(std::current_exception());
          throw;
        }
      }
      void Done() override {
        inner_->Done();
        inner_.reset();
        LogRequest(*rec_, request_, fault_ ? &*fault_ : nullptr);
      }

     private:
      std::shared_ptr<http::Pump> inner_;
      std::shared_ptr<Record> rec_;
      const http::Request& request_;
      std::optional<std::string> fault_;
    };
    bool ok = inner_.StreamAsync(std::make_shared<Logged>(std::move(pump), rec_, request_));
    if (ok) {
      if (rec_->status == 0) rec_->status = 200;
      streaming_ = true;
    }
    return ok;
  }
  bool AfterWritten(std::function<void()> fn) override {
    return inner_.AfterWritten(std::move(fn));
  }
  bool streaming() const { return streaming_; }

 private:
  http::ResponseWriter& inner_;
  std::shared_ptr<Record> rec_;
  const http::Request& request_;
  bool streaming_ = false;
};

void SortKeys(base::Json& value) {
  if (value.is_object()) {
    std::map<std::string, base::Json> sorted;
    for (auto& [key, member] : value.items()) {
      SortKeys(member);
      sorted[key] = std::move(member);
    }
    base::Json out = base::Json::object();
    for (auto& [key, member] : sorted) out[key] = std::move(member);
    value = std::move(out);
  } else if (value.is_array()) {
    for (base::Json& element : value) SortKeys(element);
  }
}

// NamesAKey reports whether key is several words of which the last is "key"
// (OPENAI_KEY, sshKey, signing-key): a key to something. A bare "key" (the
// one a session is sent) and a word that merely ends in it (monkey) are not.
bool NamesAKey(std::string_view key) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  size_t last = 0;  // where the last word begins
  for (size_t i = 1; i < key.size(); ++i) {
    if (key[i - 1] == '_' || key[i - 1] == '-' || key[i - 1] == '.' ||
        (lower(key[i - 1]) && upper(key[i])))
      last = i;
  }
  return last > 0 && base::ToLowerASCII(key.substr(last)) == "key";
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string k;
  for (char c : base::ToLowerASCII(key))
    if (c != '_' && c != '-') k.push_back(c);
  for (std::string_view needle : kSecretKeyNeedles)
    if (k.find(needle) != std::string::npos) return true;
  return NamesAKey(key);
}

void RedactSecrets(base::Json& value, const std::vector<std::string>& extra) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (IsSecretKey(key) || std::find(extra.begin(), extra.end(), key) != extra.end()) {
        member = std::string(kRedacted);
      } else {
        RedactSecrets(member, extra);
      }
    }
  } else if (value.is_array()) {
    for (base::Json& element : value) RedactSecrets(element, extra);
  }
}

std::string ScrubBody(std::string_view text, bool truncated,
                      const std::vector<std::string>& extra) {
  if (text.empty()) return "";
  base::Result<base::Json> parsed = base::ParseJsonStrict(text);
  if (parsed.ok()) {
    base::Json value = std::move(*parsed);
    RedactSecrets(value, extra);
    SortKeys(value);
    return base::DumpJson(value);
  }
  if (truncated) return std::string(kTruncatedMarker);
  return std::string(text);
}

std::string ScrubQuery(const http::Query& params) {
  if (params.empty()) return "";
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& [name, value] : params) values[name].push_back(value);
  std::string out;
  for (auto& [name, list] : values) {
    if (IsSecretKey(name)) list = {std::string(kRedacted)};
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += http::QueryEscape(name) + "=" + http::QueryEscape(value);
    }
  }
  return out;
}

std::string QuoteCapped(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  size_t cut = kMaxQuoted;
  // Not inside a UTF-8 sequence: back to the byte that begins one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return base::Sprintf("%s...[cut: %d bytes in all]", text.substr(0, cut), text.size());
}

http::Handler LogRequests(http::Handler next,
                          std::function<std::vector<std::string>()> secret_names,
                          base::Duration refusal_period) {
  auto refusals = std::make_shared<RefusalLog>(refusal_period);
  return [next = std::move(next), secret_names = std::move(secret_names), refusals](
             http::ResponseWriter& w, http::Request& r) {
    auto rec = std::make_shared<Record>();
    rec->refusals = refusals;
    rec->id = request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    w.header().Set("X-Request-Id", std::to_string(rec->id));
    rec->verbose = logging::Enabled(logging::LevelVerbose);
    if (rec->verbose) {
      rec->request_body.emplace();
      rec->response_body.emplace();
      if (secret_names) rec->secret_names = secret_names();
    }
    // Only what the handlers read of the body is logged (its start): a body
    // nobody read was never taken from the client.
    auto capture_body = [&] {
      if (rec->request_body) rec->request_body->Write(r.body);
    };
    Recorder recorder(w, rec, r);
    rec->start = std::chrono::steady_clock::now();
    try {
      next(recorder, r);
    } catch (...) {
      if (rec->status == 0) rec->status = 500;
      capture_body();
      std::string text = FaultText(std::current_exception());
      LogRequest(*rec, r, &text);
      throw;
    }
    capture_body();
    if (rec->status == 0) rec->status = 200;
    if (!recorder.streaming()) LogRequest(*rec, r, nullptr);
  };
}

void ResetRequestCounter() { request_counter.store(0); }

}  // namespace tv::api
