#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace tv::base {

// DumpJson writes j safe to embed in HTML: <, >, &, U+2028 and U+2029
// escaped as \u003c..., control characters as \n \r \t \b \f or \u00XX,
// invalid UTF-8 as \ufffd (never throws), whole-valued floats without ".0",
// exponent form only below 1e-6 or from 1e21 on, NaN and infinities as null.
// indent < 0 is compact; otherwise one member or element per line, indent
// spaces per level, ": " after keys, empty objects and arrays as {} and [].
// No final newline.
std::string DumpJson(const Json& j, int indent = -1);

// ErrInvalidJson is wrapped by every syntax error of ParseJson.
inline const Error ErrInvalidJson = Error::New("invalid JSON");

// ParseJson reads the first JSON value of text and ignores whatever follows
// it (a stream of values); *end, when given, receives the offset just
// past the value. Duplicate keys: the last wins. Invalid UTF-8 in strings
// becomes U+FFFD. Errors wrap ErrInvalidJson and tell the line and column.
Result<Json> ParseJson(std::string_view text, size_t* end = nullptr);
// ParseJsonStrict also refuses anything but white space after the value.
Result<Json> ParseJsonStrict(std::string_view text);

// JsonObjectMembers splits the text of one JSON object into its members in
// order, each value kept as its raw text and no number converted: a caller
// can tell which member holds a number no double can. Keys are unescaped.
Result<std::vector<std::pair<std::string, std::string_view>>> JsonObjectMembers(
    std::string_view text);

// RawJson is one JSON value kept as its compact text, numbers as written:
// records hold provider-owned data in it and embed it as a value when
// written. The empty RawJson means absent.
class RawJson {
 public:
  RawJson() = default;
  // FromText checks that text is one JSON value and keeps its compact form.
  static Result<RawJson> FromText(std::string_view text);
  static RawJson FromJson(const Json& value);

  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  // ToJson gives the value; null for the empty RawJson.
  Json ToJson() const;

  bool operator==(const RawJson&) const = default;

 private:
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// JsonFieldError is a value of the wrong shape, or a missing or unknown
// member, with the path of members that leads to it ("agents[2].id").
struct JsonFieldError : Error::Node {
  enum class Kind { kValue, kMissing, kUnknown };
  Kind kind = Kind::kValue;
  std::string path;     // "" for the value itself
  std::string problem;  // "expected string, got number"
};
// JsonFieldErrorAt makes the error; its text is `json: field "P": problem`,
// `json: missing field "P"` or `json: unknown field "P"`.
Error JsonFieldErrorAt(JsonFieldError::Kind kind, std::string path, std::string problem,
                       const std::vector<Error>& causes = {});
// NestJsonError puts step ("name", "[3]") in front of the path of err, or
// makes a field error at step that wraps err when err is not one.
Error NestJsonError(std::string_view step, const Error& err);

// Readers of one value; the error names the type found.
Result<std::string> JsonString(const Json& v);
Result<bool> JsonBool(const Json& v);
Result<int64_t> JsonInt(const Json& v);  // integral numbers within int64 only
Result<double> JsonDouble(const Json& v);
Result<Time> JsonTime(const Json& v);  // RFC 3339 text

// JsonReader reads the members of one JSON object into a record, leniently:
// keys match exactly or by Unicode case folding (the last matching member
// wins); an absent or null member leaves the field as it was; members nobody
// reads are ignored. The first error is kept and later reads do nothing:
//   JsonReader r(json);
//   r.Read("name", rec.name).Read("port", rec.port).ReadList("tags", rec.tags, JsonString);
//   if (Error err = r.Finish()) return err;
// Nested FromJson functions should return reader errors unwrapped, so the
// outer reader can lengthen their paths.
class JsonReader {
 public:
  // value must be an object; null reads as an empty object, leaving every
  // field as it was. value must outlive the reader.
  explicit JsonReader(const Json& value);
  explicit JsonReader(Json&& value) = delete;

  // Find gives the member for key, or null when absent or null.
  const Json* Find(std::string_view key);
  bool Has(std::string_view key) { return Find(key) != nullptr; }

  JsonReader& Read(std::string_view key, std::string& out);
  JsonReader& Read(std::string_view key, bool& out);
  JsonReader& Read(std::string_view key, int& out);
  JsonReader& Read(std::string_view key, int64_t& out);
  JsonReader& Read(std::string_view key, double& out);
  JsonReader& Read(std::string_view key, Duration& out);                  // integer nanoseconds
  JsonReader& Read(std::string_view key, Time& out);                      // RFC 3339 text
  JsonReader& Read(std::string_view key, std::vector<std::string>& out);  // null clears
  JsonReader& Read(std::string_view key, RawJson& out);  // null is kept as the text "null"
  JsonReader& Read(std::string_view key, Json& out);     // copied, null included

  // An optional field: set when present, reset by null, kept when absent.
  template <typename T>
  JsonReader& Read(std::string_view key, std::optional<T>& out) {
    if (err_) return *this;
    Presence p = Look(key);
    if (p == Presence::kNull) out.reset();
    if (p == Presence::kValue) {
      T value{};
      Read(key, value);
      if (!err_) out = std::move(value);
    }
    return *this;
  }

  // A nested record through its reader: from_json(const Json&) -> Result<T>.
  template <typename T, typename FromJson>
  JsonReader& Read(std::string_view key, T& out, FromJson&& from_json) {
    if (err_) return *this;
    if (const Json* v = Find(key)) {
      Result<T> r = from_json(*v);
      if (r.ok()) {
        out = std::move(*r);
      } else {
        err_ = NestJsonError(key, r.error());
      }
    }
    return *this;
  }

  // A list: null clears it, an array replaces it element by element.
  template <typename T, typename FromJson>
  JsonReader& ReadList(std::string_view key, std::vector<T>& out, FromJson&& from_json) {
    std::vector<T> list;
    Presence p = VisitArray(key, [&](const Json& v) -> Error {
      Result<T> r = from_json(v);
      if (!r.ok()) return r.error();
      list.push_back(std::move(*r));
      return Error();
    });
    if (p == Presence::kNull) out.clear();
    if (p == Presence::kValue && !err_) out = std::move(list);
    return *this;
  }

  // A map from member names: null clears it, an object adds its members and
  // overwrites equal keys (other existing entries stay).
  template <typename T, typename FromJson>
  JsonReader& ReadMap(std::string_view key, std::map<std::string, T>& out, FromJson&& from_json) {
    std::map<std::string, T> add;
    Presence p = VisitObject(key, [&](const std::string& name, const Json& v) -> Error {
      Result<T> r = from_json(v);
      if (!r.ok()) return r.error();
      add.insert_or_assign(name, std::move(*r));
      return Error();
    });
    if (p == Presence::kNull) out.clear();
    if (p == Presence::kValue && !err_) {
      for (auto& [name, value] : add) out.insert_or_assign(name, std::move(value));
    }
    return *this;
  }

  // Require records `json: missing field "key"` when key is absent or null.
  JsonReader& Require(std::string_view key);

  // Finish gives the first error, or none.
  Error Finish() const { return err_; }
  // FinishStrict also refuses a member that no Find or Read asked for:
  // `json: unknown field "key"`.
  Error FinishStrict() const;

 private:
  enum class Presence { kAbsent, kNull, kValue };
  Presence Look(std::string_view key);
  // Reads member key with read; a failure becomes the reader's error at key.
  template <typename T, typename Reader>
  JsonReader& ReadWith(std::string_view key, T& out, Reader read);
  Presence VisitArray(std::string_view key, const std::function<Error(const Json&)>& each);
  Presence VisitObject(std::string_view key,
                       const std::function<Error(const std::string&, const Json&)>& each);

  const Json* obj_ = nullptr;  // null when the value was null or not an object
  std::vector<std::string> known_;
  Error err_;
};

}  // namespace tv::base
