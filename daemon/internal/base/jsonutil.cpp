/*
 * Reads and writes JSON values of the insertion-ordered Json type with its own number formatting,
 * error messages and limits. DumpJson walks a value recursively through Dump. ParseJson first runs
 * ScanValue to find where the first value ends and to bound nesting, repairs invalid UTF-8, then
 * feeds the parser's events into LinearBuilder so objects with many members build in linear time.
 * JsonReader reads fields from an object by name in chained calls that keep the first error,
 * records every name asked for so FinishStrict can refuse unknown members, and nests field errors
 * into dotted paths through NestJsonError.
 */
#include "base/jsonutil.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/format.h"
#include "base/jsonwriter.h"
#include "base/unicode.h"

namespace tv::base {

namespace {

// Deeper nesting is refused, which also bounds the recursion of DumpJson.
constexpr int kMaxDepth = 10000;

// The shortest digits that read back, in fixed notation, then zeros.
// std::to_chars in fixed form prints the exact digits
// instead (1.2345678901234568e20 as ...683968), so lay out the scientific
// form's digits ourselves.
std::string ShortestFixed(double f) {
  // Worked example: 1.5e-3 prints as "1.5e-03", giving digits "15" and dp -2, so the first branch
  // writes "0.0015"; 123.45 gives digits "12345" and dp 3, which the middle split turns back into
  // "123.45".
  const std::string sci = FormatFloat(f, 'e', -1);  // "-d.ddde+XX"
  const bool neg = sci[0] == '-';
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // The exponent plus one is the count of digits before the decimal point; stoi accepts the sign
  // in "+02" or "-03".
  const int dp = std::stoi(sci.substr(e + 1)) + 1;  // digits before the point
  const int nd = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    // A value like 1e20 has one digit but 21 places before the point, so the missing places are
    // padded with zeros.
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

// A double as JSON: fixed notation for magnitudes in [1e-6, 1e21), else
// exponent form ("1e+21", "1e-7").
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {  // JSON has no NaN or infinity: write null
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  // Zero takes the fixed branch, which prints it as "0", so no exponent form is written for it.
  const char fmt = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  std::string s = fmt == 'e' ? FormatFloat(f, 'e', -1) : ShortestFixed(f);
  if (fmt == 'e') {
    // "1e-07" becomes "1e-7".
    const size_t n = s.size();
    // Only a negative two-digit exponent with a leading zero is shortened; positive ones such as
    // "1e+21" are left as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  out += '"';
  out += Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  out += '"';
}

void NewLine(std::string& out, int indent, int depth) {
  out += '\n';
  // Indent is spaces per level; with indent 2 at depth 1 a member starts after a newline and two
  // spaces.
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

void Dump(std::string& out, const Json& j, int indent, int depth) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, j.get<double>());
      return;
    case Json::value_t::string:
      AppendJsonString(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:  // bytes are written as base64 text
      AppendBase64(out, j.get_binary());
      return;
    case Json::value_t::array: {
      // Empty containers print as "[]" and "{}" even when indenting, with no line break inside.
      if (j.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : j) {
        if (!first) out += ',';
        first = false;
        // A negative indent means compact output: no newlines and ":" without a following space.
        if (indent >= 0) NewLine(out, indent, depth + 1);
        Dump(out, item, indent, depth + 1);
      }
      if (indent >= 0) NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : j.items()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) NewLine(out, indent, depth + 1);
        AppendJsonString(out, key);
        out += indent >= 0 ? ": " : ":";
        Dump(out, value, indent, depth + 1);
      }
      if (indent >= 0) NewLine(out, indent, depth);
      out += '}';
      return;
    }
  }
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error SyntaxError(std::string_view text, size_t offset, std::string_view detail) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Errorf("%w at line %d, column %d: %s", ErrInvalidJson, line, offset - line_start + 1,
                detail);
}

// Finds where the first value of text ends, without judging its syntax
// (the parser does that), and refuses nesting deeper than kMaxDepth.
Error ScanValue(std::string_view text, size_t* end) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Empty or all-space text ends at its length; the parser then reports the missing value.
  if (i == text.size()) {
    *end = i;
    return {};
  }
  const char c = text[i];
  if (c == '"' || c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      const char b = text[i];
      if (in_string) {
        if (b == '\\') {
          // The byte after a backslash is skipped so an escaped quote does not end the string.
          ++i;
        } else if (b == '"') {
          in_string = false;
          if (depth == 0) {
            *end = i + 1;
            return {};
          }
        }
      } else if (b == '"') {
        in_string = true;
      } else if (b == '{' || b == '[') {
        // Only the count of open brackets matters here; whether they are matched by the right kind
        // is left to the parser.
        if (++depth > kMaxDepth) {
          return SyntaxError(text, i,
                             std::string("invalid character '") + b + "' exceeded max depth");
        }
      } else if (b == '}' || b == ']') {
        if (--depth == 0) {
          *end = i + 1;
          return {};
        }
      }
    }
    *end = text.size();
    return {};
  }
  // A literal or number runs to the next white space or structural byte.
  size_t j = i;
  while (j < text.size() && !IsJsonSpace(text[j]) && std::strchr("{}[],:\"", text[j]) == nullptr) {
    ++j;
  }
  *end = j == i ? i + 1 : j;
  return {};
}

// The parser's message without its "[json.exception...] parse error at
// line L, column C: " lead, which we replace with our own position.
std::string_view ExceptionDetail(std::string_view what) {
  if (size_t close = what.find("] "); close != std::string_view::npos) {
    // Everything up to and including the first "] " is the exception's name and id.
    what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (size_t colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
  }
  return what;
}

std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers are described with their text, as in "number 3.5", so a range error shows the
      // value refused.
      return "number " + DumpJson(v);
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error WrongType(std::string_view want, const Json& v) {
  return JsonFieldErrorAt(JsonFieldError::Kind::kValue, "",
                          "expected " + std::string(want) + ", got " + Describe(v));
}

std::string JoinPath(std::string_view step, std::string_view rest) {
  std::string path(step);
  // No dot goes before an index step or an empty rest: "a" with "b" gives "a.b", "a" with "[0].x"
  // gives "a[0].x", and "a" with "" stays "a".
  if (!rest.empty() && rest[0] != '[') path += '.';
  path += rest;
  return path;
}

bool KeyMatches(std::string_view member, std::string_view key) {
  // Member names match exactly or by EqualFold, so a reader asking for "name" also takes a member
  // spelled "Name".
  return member == key || EqualFold(member, key);
}

}  // namespace

std::string DumpJson(const Json& j, int indent) {
  std::string out;
  // Depth starts at 0, so the root value carries no leading indentation.
  Dump(out, j, indent, 0);
  return out;
}

namespace {

// LinearBuilder builds a value from the parser's events in time linear in
// the text: the parser's own builder looks every member name up in the
// object so far, which costs quadratic time for an object of many members.
// A repeated name still replaces the value, in the first one's place.
class LinearBuilder {
 public:
  // The builder writes into root as events arrive, so root must outlive the parse; each handler
  // returns false to stop the parser.
  explicit LinearBuilder(Json& root) : root_(root) {}

  bool null() { return Put(Json()); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return Put(Json(std::move(v))); }
  // JSON text has no binary values, so this event is refused.
  bool binary(Json::binary_t&) { return false; }  // not in JSON text
  bool start_object(size_t) {
    Json* slot = Slot();
    *slot = Json::object();
    stack_.push_back({slot, {}});
    return true;
  }
  bool key(std::string& name) {
    Frame& f = stack_.back();
    // The object's storage is used directly as a vector of name and value pairs, so members are
    // appended without the object's own name lookup.
    auto& members = static_cast<Members&>(*f.value->get_ptr<Json::object_t*>());
    const size_t hash = std::hash<std::string_view>{}(name);
    if (std::optional<size_t> at = Find(f, members, name, hash)) {
      // For a repeated name, slot_ points at the existing member, so the later value overwrites
      // the earlier one in the earlier one's position.
      slot_ = &members[*at].second;
      return true;
    }
    // Positions are stored as position + 1 in 32 bits, with 0 reserved for a free entry, so the
    // member count must stay below that range.
    if (members.size() >= UINT32_MAX - 1) {  // past what the table can number
      failure = "too many members in an object";
      return false;
    }
    members.emplace_back(std::move(name), Json());
    slot_ = &members.back().second;
    Index(f, members, hash);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    Json* slot = Slot();
    *slot = Json::array();
    stack_.push_back({slot, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure = e.what();
    // The byte count is kept only for parse errors; other failures leave failed_at empty, which
    // ParseJson treats differently.
    if (const auto* pe = dynamic_cast<const Json::parse_error*>(&e)) failed_at = pe->byte;
    return false;
  }

  std::optional<size_t> failed_at;  // the parser's byte count at a syntax error
  std::string failure;

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  // An object of up to kScanMembers members is searched from end to end;
  // past that it gets an open-addressed table of member positions, kept at
  // most half full: one flat array, no allocation per member.
  static constexpr size_t kScanMembers = 8;
  struct Entry {
    uint32_t position = 0;  // the member's position + 1; 0 marks a free entry
    uint32_t hash = 0;      // the low half of the name's hash
  };
  struct Frame {
    Json* value;
    std::vector<Entry> table;  // empty while the object is small
  };

  static std::optional<size_t> Find(const Frame& f, const Members& members,
                                    std::string_view name, size_t hash) {
    if (f.table.empty()) {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == name) return i;
      return std::nullopt;
    }
    // The table size is always a power of two, so hash & mask picks a start entry and probing
    // wraps around the end.
    const size_t mask = f.table.size() - 1;
    // Probing stops at the first free entry; the table is never more than half full, so one is
    // always reached.
    for (size_t i = hash & mask; f.table[i].position != 0; i = (i + 1) & mask) {
      const Entry& e = f.table[i];
      // The stored low hash half is compared first so names are compared only for likely matches.
      if (e.hash == static_cast<uint32_t>(hash) && members[e.position - 1].first == name)
        return e.position - 1;
    }
    return std::nullopt;
  }
  static void Insert(std::vector<Entry>& table, size_t position, size_t hash) {
    const size_t mask = table.size() - 1;
    size_t i = hash & mask;
    while (table[i].position != 0) i = (i + 1) & mask;
    table[i] = {static_cast<uint32_t>(position + 1), static_cast<uint32_t>(hash)};
  }
  // Index records the member just added (its name hashes to hash).
  static void Index(Frame& f, const Members& members, size_t hash) {
    // Objects of up to kScanMembers members keep no table and are searched by scanning in Find.
    if (members.size() <= kScanMembers) return;
    // While the table stays at most half full, the new member is only inserted.
    if (2 * members.size() <= f.table.size()) {
      Insert(f.table, members.size() - 1, hash);
      return;
    }
    // Otherwise a table twice the size, at least 32 entries, replaces it: the ninth member builds
    // a 32-entry table, which holds up to 16 members before the seventeenth moves all positions
    // into 64 entries.
    std::vector<Entry> table(std::max<size_t>(32, 2 * f.table.size()));
    if (f.table.empty()) {
      // When the first table is built, the earlier members' hashes are computed now; the member
      // just added is inserted after the loop.
      for (size_t i = 0; i + 1 < members.size(); ++i)
        Insert(table, i, std::hash<std::string_view>{}(members[i].first));
    } else {
      for (const Entry& e : f.table)
        if (e.position != 0) Insert(table, e.position - 1, e.hash);
    }
    Insert(table, members.size() - 1, hash);
    f.table = std::move(table);
  }

  // Slot is where the next value goes: the root, the member just named, or
  // a new element of the array being read.
  Json* Slot() {
    if (stack_.empty()) return &root_;
    Json* top = stack_.back().value;
    // Inside an array each value gets a fresh null element at the end; inside an object it goes to
    // the member key() just named.
    if (top->is_array()) {
      top->get_ptr<Json::array_t*>()->emplace_back();
      return &top->get_ptr<Json::array_t*>()->back();
    }
    return slot_;
  }
  bool Put(Json v) {
    *Slot() = std::move(v);
    return true;
  }

  Json& root_;
  std::vector<Frame> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

Result<Json> ParseJson(std::string_view text, size_t* end) {
  size_t stop = 0;
  // The parser only sees the first value, so trailing text is left for the caller to judge;
  // ParseJsonStrict refuses it, while a caller passing end can continue reading after it.
  if (Error err = ScanValue(text, &stop)) return err;
  std::string_view value = text.substr(0, stop);
  std::string repaired;
  // After repair, offsets in errors refer to the repaired text, which is what SyntaxError is given
  // below, while end still points into the caller's text.
  if (!ValidUTF8(value)) {  // invalid bytes read as U+FFFD; the parser would refuse them
    repaired = ReplaceInvalidUTF8(value);
    value = repaired;
  }
  Json j;
  LinearBuilder builder(j);
  try {
    if (Json::sax_parse(value.begin(), value.end(), &builder)) {
      if (end != nullptr) *end = stop;
      return j;
    }
  } catch (const Json::exception& e) {
    // Exceptions thrown during the parse carry no position this code can use, so only the parser's
    // detail is kept.
    return Errorf("%w: %s", ErrInvalidJson, ExceptionDetail(e.what()));
  }
  if (builder.failed_at) {
    // The parser's byte count runs one past the offending byte, so one is taken off, never going
    // below 0.
    return SyntaxError(value, *builder.failed_at > 0 ? *builder.failed_at - 1 : 0,
                       ExceptionDetail(builder.failure));
  }
  // A number too large for a double.
  return Errorf("%w: %s", ErrInvalidJson, ExceptionDetail(builder.failure));
}

Result<Json> ParseJsonStrict(std::string_view text) {
  size_t end = 0;
  Result<Json> j = ParseJson(text, &end);
  if (!j.ok()) return j;
  while (end < text.size() && IsJsonSpace(text[end])) ++end;
  if (end < text.size()) {
    // The byte as a quoted literal between single quotes.
    const std::string c(1, text[end]);
    const std::string q = Quote(c);
    const std::string quoted = c == "'"    ? "'\\''"
                               : c == "\"" ? "'\"'"
                                           : "'" + q.substr(1, q.size() - 2) + "'";
    return SyntaxError(text, end, "invalid character " + quoted + " after top-level value");
  }
  return j;
}

// Splits an object's top level into names and the raw text of each value, without parsing the
// values; ScanValue only finds where each value ends. The views point into text, so text must
// outlive the result, and repeated names are all kept in order.
Result<std::vector<std::pair<std::string, std::string_view>>> JsonObjectMembers(
    std::string_view text) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && IsJsonSpace(text[i])) ++i;
  };
  auto at = [&](char c) { return i < text.size() && text[i] == c; };
  std::vector<std::pair<std::string, std::string_view>> members;
  skip_space();
  if (!at('{')) return SyntaxError(text, i, "expected an object");
  ++i;
  skip_space();
  if (at('}')) return members;
  for (;;) {
    skip_space();
    size_t end = 0;
    if (!at('"')) return SyntaxError(text, i, "expected a member name");
    if (Error err = ScanValue(text.substr(i), &end)) return err;
    // The name is run through ParseJson so escapes in it are decoded.
    Result<Json> key = ParseJson(text.substr(i, end));
    if (!key.ok()) return key.error();
    i += end;
    skip_space();
    if (!at(':')) return SyntaxError(text, i, "expected ':' after a member name");
    ++i;
    skip_space();
    if (Error err = ScanValue(text.substr(i), &end)) return err;
    members.emplace_back(key->get<std::string>(), text.substr(i, end));
    i += end;
    skip_space();
    if (at(',')) {
      ++i;
      continue;
    }
    if (at('}')) return members;
    return SyntaxError(text, i, "expected ',' or '}' after a member");
  }
}

Result<RawJson> RawJson::FromText(std::string_view text) {
  Result<Json> j = ParseJsonStrict(text);
  if (!j.ok()) return j.error();
  // The text is stored re-serialised by DumpJson rather than as given, so equal values made from
  // differently spaced text hold the same text.
  return RawJson(DumpJson(*j));
}

RawJson RawJson::FromJson(const Json& value) { return RawJson(DumpJson(value)); }

Json RawJson::ToJson() const {
  // A default RawJson holds empty text and reads as null.
  if (text_.empty()) return Json();
  Result<Json> j = ParseJsonStrict(text_);
  return j.ok() ? std::move(*j) : Json();  // the text was checked when made
}

Error JsonFieldErrorAt(JsonFieldError::Kind kind, std::string path, std::string problem,
                       const std::vector<Error>& causes) {
  auto node = std::make_shared<JsonFieldError>();
  node->kind = kind;
  node->path = std::move(path);
  node->problem = std::move(problem);
  switch (kind) {
    case JsonFieldError::Kind::kValue:
      // An empty path gives a message without the field part, as for a type error at the top
      // level.
      node->message = node->path.empty()
                          ? "json: " + node->problem
                          : "json: field " + Quote(node->path) + ": " + node->problem;
      break;
    case JsonFieldError::Kind::kMissing:
      node->message = "json: missing field " + Quote(node->path);
      break;
    case JsonFieldError::Kind::kUnknown:
      node->message = "json: unknown field " + Quote(node->path);
      break;
  }
  for (const Error& cause : causes) {
    // Empty errors among the causes are skipped, so callers may pass a cause that may or may not
    // be set.
    if (cause) node->causes.push_back(cause.shared_node());
  }
  return Error(std::move(node));
}

Error NestJsonError(std::string_view step, const Error& err) {
  if (const auto* field = dynamic_cast<const JsonFieldError*>(err.node())) {
    // The inner error is replaced, but what it wrapped stays reachable for Is.
    std::vector<Error> causes;
    for (const auto& cause : field->causes) causes.emplace_back(cause);
    // Only the path changes: inner "b" nested under "a" becomes "a.b", and "[2]" nested under
    // "list" becomes "list[2]"; the kind and problem stay as they were.
    return JsonFieldErrorAt(field->kind, JoinPath(step, field->path), field->problem, causes);
  }
  // Any other error becomes a value error at step, with the original kept as a cause so Is can
  // still find it.
  return JsonFieldErrorAt(JsonFieldError::Kind::kValue, std::string(step), err.message(), {err});
}

Result<std::string> JsonString(const Json& v) {
  if (!v.is_string()) return WrongType("string", v);
  return v.get<std::string>();
}

Result<bool> JsonBool(const Json& v) {
  if (!v.is_boolean()) return WrongType("bool", v);
  return v.get<bool>();
}

Result<int64_t> JsonInt(const Json& v) {
  if (v.is_number_unsigned()) {
    // Unsigned values above INT64_MAX are refused rather than wrapping to a negative number.
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return WrongType("int", v);
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  // Floats are refused here even when they hold a whole value, such as 3.0.
  if (!v.is_number_integer()) return WrongType("int", v);
  return v.get<int64_t>();
}

Result<double> JsonDouble(const Json& v) {
  // Integers are accepted too and converted to double.
  if (!v.is_number()) return WrongType("number", v);
  return v.get<double>();
}

Result<Time> JsonTime(const Json& v) {
  if (!v.is_string()) return WrongType("time", v);
  Result<Time> t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) {
    // The time parser's message becomes the problem, and its error stays reachable as a cause.
    return JsonFieldErrorAt(JsonFieldError::Kind::kValue, "", t.error().message(), {t.error()});
  }
  return t;
}

JsonReader::JsonReader(const Json& value) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    err_ = WrongType("object", value);
  }
}

const Json* JsonReader::Find(std::string_view key) {
  // The key is recorded before any lookup, even when absent, so FinishStrict accepts every name
  // that was asked for.
  known_.emplace_back(key);
  if (obj_ == nullptr) return nullptr;
  const Json* found = nullptr;
  for (const auto& [member, value] : obj_->items()) {
    // The scan runs over every member without stopping, so when several names match the last one
    // wins.
    if (KeyMatches(member, key)) found = &value;
  }
  // A null member is treated as absent, so reads leave their output untouched for it.
  return found != nullptr && !found->is_null() ? found : nullptr;
}

JsonReader::Presence JsonReader::Look(std::string_view key) {
  known_.emplace_back(key);
  if (obj_ == nullptr) return Presence::kAbsent;
  const Json* found = nullptr;
  for (const auto& [member, value] : obj_->items()) {
    if (KeyMatches(member, key)) found = &value;
  }
  if (found == nullptr) return Presence::kAbsent;
  return found->is_null() ? Presence::kNull : Presence::kValue;
}

template <typename T, typename Reader>
JsonReader& JsonReader::ReadWith(std::string_view key, T& out, Reader read) {
  // The first error sticks: later reads do nothing and FinishStrict returns it.
  if (err_) return *this;
  if (const Json* v = Find(key)) {
    auto r = read(*v);
    if (r.ok()) {
      out = static_cast<T>(std::move(*r));
    } else {
      // The error is nested under the key, so a type error on "port" reads as a field error at
      // "port".
      err_ = NestJsonError(key, r.error());
    }
  }
  return *this;
}

JsonReader& JsonReader::Read(std::string_view key, std::string& out) {
  return ReadWith(key, out, JsonString);
}

JsonReader& JsonReader::Read(std::string_view key, bool& out) {
  return ReadWith(key, out, JsonBool);
}

JsonReader& JsonReader::Read(std::string_view key, int& out) {
  return ReadWith(key, out, [](const Json& v) -> Result<int64_t> {
    Result<int64_t> n = JsonInt(v);
    // Values outside the 32-bit range are refused before the narrowing cast in ReadWith.
    if (n.ok() && (*n < INT_MIN || *n > INT_MAX)) return WrongType("int32", v);
    return n;
  });
}

JsonReader& JsonReader::Read(std::string_view key, int64_t& out) {
  return ReadWith(key, out, JsonInt);
}

JsonReader& JsonReader::Read(std::string_view key, double& out) {
  return ReadWith(key, out, JsonDouble);
}

JsonReader& JsonReader::Read(std::string_view key, Duration& out) {
  return ReadWith(key, out, [](const Json& v) -> Result<Duration> {
    Result<int64_t> n = JsonInt(v);
    if (!n.ok()) return n.error();
    // The integer is taken as the Duration's own count, with no unit conversion.
    return Duration(*n);
  });
}

JsonReader& JsonReader::Read(std::string_view key, Time& out) {
  return ReadWith(key, out, JsonTime);
}

JsonReader& JsonReader::Read(std::string_view key, std::vector<std::string>& out) {
  return ReadList(key, out, JsonString);
}

JsonReader& JsonReader::Read(std::string_view key, RawJson& out) {
  if (err_) return *this;
  Presence p = Look(key);
  // An explicit null is kept as a RawJson of null, unlike the plain reads, while an absent key
  // leaves out untouched.
  if (p == Presence::kNull) out = RawJson::FromJson(Json());
  if (p == Presence::kValue) out = RawJson::FromJson(*Find(key));
  return *this;
}

JsonReader& JsonReader::Read(std::string_view key, Json& out) {
  if (err_) return *this;
  Presence p = Look(key);
  if (p == Presence::kNull) out = Json();
  if (p == Presence::kValue) out = *Find(key);
  return *this;
}

JsonReader& JsonReader::Require(std::string_view key) {
  // A null member counts as missing, as does an absent one; Require sets no output.
  if (!err_ && Look(key) != Presence::kValue) {
    err_ = JsonFieldErrorAt(JsonFieldError::Kind::kMissing, std::string(key), "missing");
  }
  return *this;
}

Error JsonReader::FinishStrict() const {
  // A sticky error is reported before unknown names; a reader on null has no members to check.
  if (err_ || obj_ == nullptr) return err_;
  for (const auto& [member, value] : obj_->items()) {
    bool known = false;
    for (const std::string& key : known_) {
      // Only names passed to earlier reads count, so FinishStrict must come after all of them; the
      // first unknown member in document order is reported.
      if (KeyMatches(member, key)) {
        known = true;
        break;
      }
    }
    if (!known) return JsonFieldErrorAt(JsonFieldError::Kind::kUnknown, member, "unknown field");
  }
  return {};
}

JsonReader::Presence JsonReader::VisitArray(std::string_view key,
                                            const std::function<Error(const Json&)>& each) {
  if (err_) return Presence::kAbsent;
  Presence p = Look(key);
  // Absent and null keys return their presence without calling each.
  if (p != Presence::kValue) return p;
  const Json& v = *Find(key);
  if (!v.is_array()) {
    err_ = NestJsonError(key, WrongType("array", v));
    return p;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (Error err = each(v[i])) {
      // The element index goes inside the key's path, so a failure at field "name" of element 3 of
      // "items" reads "items[3].name"; later elements are not visited.
      err_ = NestJsonError(key, NestJsonError("[" + std::to_string(i) + "]", err));
      break;
    }
  }
  return p;
}

JsonReader::Presence JsonReader::VisitObject(
    std::string_view key, const std::function<Error(const std::string&, const Json&)>& each) {
  if (err_) return Presence::kAbsent;
  Presence p = Look(key);
  if (p != Presence::kValue) return p;
  const Json& v = *Find(key);
  if (!v.is_object()) {
    err_ = NestJsonError(key, WrongType("object", v));
    return p;
  }
  for (const auto& [name, value] : v.items()) {
    if (Error err = each(name, value)) {
      // Member errors nest as key.name, and the visit stops at the first failing member.
      err_ = NestJsonError(key, NestJsonError(name, err));
      break;
    }
  }
  return p;
}

}  // namespace tv::base
