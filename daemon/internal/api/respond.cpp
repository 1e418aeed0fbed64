#include <initializer_list>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/jsonutil.h"
#include "pathutil/pathutil.h"
#include "provider/errors.h"
#include "store/store.h"

namespace tv::api {
namespace {

bool IsAny(const base::Error& err, std::initializer_list<const base::Error*> sentinels) {
  for (const base::Error* s : sentinels)
    if (base::Is(err, *s)) return true;
  return false;
}

}  // namespace

void WriteJSON(http::ResponseWriter& w, int code, const base::Json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  std::string text = base::DumpJson(value);
  text.push_back('\n');
  (void)w.Write(text);
}

void JsonError(http::ResponseWriter& w, std::string_view message, int code) {
  base::Json body = base::Json::object();
  body["error"] = std::string(message);
  WriteJSON(w, code, body);
}

void JsonErrorFields(http::ResponseWriter& w, std::string_view message,
                     const std::map<std::string, std::string>& fields, int code) {
  base::Json body = base::Json::object();
  body["error"] = std::string(message);
  if (!fields.empty()) {
    base::Json f = base::Json::object();
    for (const auto& [pointer, reason] : fields) f[pointer] = reason;  // std::map: in key order
    body["fields"] = std::move(f);
  }
  WriteJSON(w, code, body);
}

std::optional<base::Json> DecodeBodyObject(const std::string& body) {
  base::Result<base::Json> doc = base::ParseJson(body);
  if (!doc.ok() || !(doc->is_object() || doc->is_null())) return std::nullopt;
  return std::move(*doc);
}

bool ReadBody(std::string_view text, const std::function<void(base::JsonReader&)>& read,
              bool strict) {
  base::Result<base::Json> doc = strict ? base::ParseJsonStrict(text) : base::ParseJson(text);
  if (!doc.ok() || !(doc->is_object() || doc->is_null())) return false;
  base::JsonReader r(*doc);
  read(r);
  return !r.Finish();
}

int StoreStatus(const base::Error& err, int code) {
  return base::Is(err, store::ErrNotSaved) ? 500 : code;
}

void WriteProviderError(http::ResponseWriter& w, const base::Error& err) {
  const std::string& message = err.message();
  // Made but not saved: whatever else its cause holds, the save failed.
  if (base::Is(err, store::ErrNotSaved)) return JsonError(w, message, 500);
  if (std::optional<provider::FieldMap> fields = provider::FieldErrors(err)) {
    JsonErrorFields(w, message, *fields, base::Is(err, store::ErrDuplicateName) ? 409 : 400);
    return;
  }
  if (std::vector<provider::BusySession> busy = provider::BusySessions(err); !busy.empty()) {
    base::Json sessions = base::Json::array();
    for (const provider::BusySession& s : busy)
      sessions.push_back({{"id", s.id}, {"title", s.title}, {"state", s.state.value()}});
    base::Json body = base::Json::object();
    body["error"] = message;
    body["reason"] = "sessionsRunning";
    body["sessions"] = std::move(sessions);
    WriteJSON(w, 409, body);
    return;
  }
  using namespace provider;  // the sentinels without a package name are provider's
  int code = 500;
  if (IsAny(err, {&ErrProjectNotFound, &ErrWorkstreamNotFound, &ErrSessionNotFound})) {
    code = 404;
  } else if (IsAny(err, {&ErrProviderNotFound, &ErrCannotCreate, &ErrInvalidKey,
                         &ErrUnknownOpenMode, &ErrEmptySessionTitle})) {
    code = 400;
  } else if (IsAny(err, {&store::ErrDuplicateName, &store::ErrDuplicateWorkingDir,
                         &store::ErrDuplicateSessionTitle, &ErrSessionStarting,
                         &ErrSessionNeverStarted, &ErrSessionNotRestartable, &ErrCannotContinue,
                         &ErrOptionNotOffered, &ErrNotUntrackedWorktree}) ||
             IsAny(err, {&ErrConcurrencyLimit, &ErrSessionStopped, &ErrSessionStopping,
                         &ErrSessionGone, &ErrNoWorkingDir, &ErrNoLink, &ErrNoShellEnvironment,
                         &ErrOpenWithFailed, &ErrHandoffFailed, &ErrWorkstreamBusy})) {
    code = 409;
  } else if (base::Is(err, ErrCapabilityUnsupported)) {
    code = 501;
  } else if (base::Is(err, ErrProviderUnavailable)) {
    code = 503;
  }
  JsonError(w, message, code);
}

http::Handler WithProviders(const Deps& deps, ProviderRoute route) {
  std::shared_ptr<provider::Service> providers = deps.providers;
  return [providers, route = std::move(route)](http::ResponseWriter& w, http::Request& r) {
    if (!providers) return JsonError(w, kNoProviders, 503);
    route(*providers, w, r);
  };
}

void WriteDone(http::ResponseWriter& w, const base::Error& err) {
  if (err) return WriteProviderError(w, err);
  w.WriteHeader(204);
}

std::string GenerateID(std::string_view prefix) {
  // The random source aborts the process when it fails: no ID can be made
  // without it, and a predictable one is worse than none.
  return base::Sprintf("%s-%s", prefix, base::RandomHex(8));
}

base::Result<std::string> ResolvePath(std::string_view raw) { return pathutil::Resolve(raw); }

}  // namespace tv::api
