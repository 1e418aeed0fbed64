/*
 * Validates a configuration against a JSON schema and rewrites a configuration so that it leaves
 * out values that only repeat their schema defaults. ValidateConfig compiles the schema and
 * validates the config, treating a blank config as an empty object. It maps each failure to a
 * field keyed by JSON pointer, worded by Reason, which prints numeric bounds as exact fractions
 * through RatString. WithoutDefaults reads the schema into a SchemaNode tree and splits the
 * config's text into raw Members, so values it keeps keep their own spelling. Strip then recurses
 * through object groups and drops members equal to their default, and WriteObject rewrites the
 * text only when something was dropped.
 */
#include "provider/validate.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsonutil.h"
#include "base/unicode.h"
#include "jsonschema/jsonschema.h"
#include "provider/errors.h"

namespace tv::provider {
namespace {

// A field given this reason keeps it: ValidateConfig skips any later failure at the same pointer
// instead of overwriting it.
constexpr std::string_view kNotAChoice = "is not one of the choices on offer";

// ---------------------------------------------------------------------------
// Exact fractions over decimal digit strings (most significant digit first).

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Horner's rule over the digits keeps the remainder below m, so long strings never overflow; for
// example, "125" mod 2 steps through 1, 0 and 1.
int Mod(const std::string& digits, int m) {
  int r = 0;
  for (char c : digits) r = (r * 10 + (c - '0')) % m;
  return r;
}

// An empty or all-zero string becomes "0", so results are never empty.
std::string StripZeros(std::string digits) {
  size_t i = digits.find_first_not_of('0');
  return i == std::string::npos ? "0" : digits.substr(i);
}

// Long division, floored; callers divide only after Mod reported zero, so the quotient is exact.
// For example, "125" / 5 writes "025", which is stripped to "25".
std::string Div(const std::string& digits, int d) {
  std::string out;
  int r = 0;
  for (char c : digits) {
    r = r * 10 + (c - '0');
    out += static_cast<char>('0' + r / d);
    r %= d;
  }
  return StripZeros(std::move(out));
}

// The two spare leading digits hold the final carry when multiplying by 2 or 5; for example, "5" *
// 2 fills "010", which becomes "10".
std::string Mul(const std::string& digits, int m) {
  std::string out(digits.size() + 2, '0');
  int carry = 0;
  size_t o = out.size();
  for (size_t i = digits.size(); i-- > 0;) {
    int v = (digits[i] - '0') * m + carry;
    out[--o] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    out[--o] = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  return StripZeros(std::move(out));
}

// ---------------------------------------------------------------------------
// ValidateConfig

const std::map<std::string, std::string, std::less<>>& TypeNames() {
  // Allocated once and never destroyed, so the map stays valid during static destruction; a type
  // name missing from it is printed as it stands.
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"string", "text"},
      {"number", "a number"},
      {"integer", "a whole number"},
      {"boolean", "true or false"},
      {"object", "an object"},
      {"array", "a list"},
      {"null", "empty"},
  };
  return *names;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Gives an empty string when the failure has no parameters.
std::string FirstParam(const jsonschema::Failure& f) {
  return f.params.empty() ? std::string() : f.params.front();
}

// Reason words one failure for the user.
std::string Reason(const jsonschema::Failure& f) {
  using jsonschema::Kind;
  // For example, type parameters ["string","null"] read "must be text or empty", and a minimum
  // parameter of "0.5" reads "must be at least 1/2".
  switch (f.kind) {
    case Kind::kType: {
      std::vector<std::string> words;
      for (const std::string& t : f.params) {
        auto it = TypeNames().find(t);
        words.push_back(it == TypeNames().end() ? t : it->second);
      }
      return "must be " + Join(words, " or ");
    }
    case Kind::kMinimum:
      return "must be at least " + RatString(FirstParam(f));
    case Kind::kMaximum:
      return "must be at most " + RatString(FirstParam(f));
    case Kind::kPattern:
      return "is not in the expected form";
    case Kind::kMaxLength:
      return base::Sprintf("must be at most %s characters", FirstParam(f));
    case Kind::kMinLength:
      // A minimum length of one is worded as a missing value.
      if (FirstParam(f) == "1") return "required";
      return base::Sprintf("must be at least %s characters", FirstParam(f));
    case Kind::kOneOf:
      // A first parameter of "0" gets the fixed wording; any other count falls back to the
      // validator's own message.
      if (FirstParam(f) == "0") return std::string(kNotAChoice);
      return f.message;
    case Kind::kUniqueItems:
      return "lists the same entry twice";
    case Kind::kAdditionalProperties:
      return "unknown settings: " + Join(f.params, ", ");
    case Kind::kEnum:
      return "must be one of " + Join(f.params, ", ");
    default:
      return f.message;
  }
}

// White space alone counts as no text.
bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// ---------------------------------------------------------------------------
// WithoutDefaults

// SchemaNode is the part of a schema WithoutDefaults reads. Keys match as
// the schema's other readers match them (case folding, last one wins).
struct SchemaNode {
  // Kept raw, so a list of types is stored but never matches TypeIs.
  base::Json type;  // raw; null when absent
  // Absent and empty are told apart: only a node whose properties are present can be a group.
  std::optional<std::map<std::string, std::shared_ptr<const SchemaNode>>> properties;
  std::vector<std::string> required;
  std::optional<base::Json> def;  // absent when the schema gives no default
  bool unique_items = false;
  std::shared_ptr<const SchemaNode> items;
  size_t one_of = 0;  // number of alternatives
  size_t enum_size = 0;
};

// Declared ahead because items and properties are read recursively through this same function.
base::Result<std::shared_ptr<const SchemaNode>> NodeFromJson(const base::Json& j);

// ListSize reads a member that must be a list (or absent or null).
base::Result<size_t> ListSize(base::JsonReader& r, std::string_view key) {
  const base::Json* v = r.Find(key);
  // An absent member counts as a list of zero entries.
  if (v == nullptr) return size_t{0};
  if (!v->is_array()) return base::Errorf("%s is not a list", key);
  return v->size();
}

base::Result<std::shared_ptr<const SchemaNode>> NodeFromJson(const base::Json& j) {
  // A null schema gives a null node rather than an error.
  if (j.is_null()) return std::shared_ptr<const SchemaNode>();
  if (!j.is_object()) return base::Error::New("a schema must be an object");
  auto node = std::make_shared<SchemaNode>();
  base::JsonReader r(j);
  r.Read("type", node->type).Read("required", node->required);
  r.Read("uniqueItems", node->unique_items).Read("items", node->items, NodeFromJson);
  if (r.Find("properties") != nullptr) {
    std::map<std::string, std::shared_ptr<const SchemaNode>> props;
    r.ReadMap("properties", props, NodeFromJson);
    node->properties = std::move(props);
  }
  // When the reader finds nothing but the object still has a "default" key, the default is stored
  // as null, so Strip can drop a null that repeats it.
  if (const base::Json* def = r.Find("default")) {
    node->def = *def;
  } else if (j.contains("default")) {
    node->def = base::Json(nullptr);  // a default of null is a default too
  }
  // Errors from the reads above are reported before oneOf and enum are checked.
  if (base::Error err = r.Finish()) return err;
  base::Result<size_t> one_of = ListSize(r, "oneOf");
  if (!one_of.ok()) return one_of.error();
  base::Result<size_t> enum_size = ListSize(r, "enum");
  if (!enum_size.ok()) return enum_size.error();
  node->one_of = *one_of;
  node->enum_size = *enum_size;
  return std::shared_ptr<const SchemaNode>(std::move(node));
}

bool TypeIs(const SchemaNode& node, std::string_view type) {
  return node.type.is_string() && node.type.get_ref<const std::string&>() == type;
}

// A group is an object node with properties.
bool IsGroup(const SchemaNode* node) {
  return node != nullptr && TypeIs(*node, "object") && node->properties.has_value();
}

// A set-like node compares its lists regardless of order and repetition.
bool IsSet(const SchemaNode& node) {
  // An array with uniqueItems, or items that pick among oneOf or enum alternatives, is compared as
  // a set.
  if (TypeIs(node, "array") && node.unique_items) return true;
  return node.items != nullptr && (node.items->one_of > 0 || node.items->enum_size > 0);
}

// DeepEqual compares decoded values: numbers as floating point, object
// members regardless of order.
bool DeepEqual(const base::Json& a, const base::Json& b) {
  // Numbers are compared as doubles before types are compared, because an integer and a float
  // differ in type; 1 and 1.0 are therefore equal.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !DeepEqual(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!DeepEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Covers: every element of a has an equal element in b.
bool Covers(const base::Json& a, const base::Json& b) {
  // Quadratic; [1,1,2] and [2,1] cover each other, so under a set node they are the same.
  return std::all_of(a.begin(), a.end(), [&](const base::Json& x) {
    return std::any_of(b.begin(), b.end(), [&](const base::Json& y) { return DeepEqual(x, y); });
  });
}

// Same compares two values under a property node; an absent one is never the same.
bool Same(const SchemaNode& node, const base::Json* a, const base::Json* b) {
  // So a property with no default, or with no previous value, never counts as matching it.
  if (a == nullptr || b == nullptr) return false;
  if (IsSet(node) && a->is_array() && b->is_array()) return Covers(*a, *b) && Covers(*b, *a);
  return DeepEqual(*a, *b);
}

// Gives null when object is null, is not an object, or lacks the member.
const base::Json* Member(const base::Json* object, const std::string& name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// Members are an object's member names with their values' text, in document
// order; a repeated name keeps its first place and its last value.
using Members = std::vector<std::pair<std::string, std::string>>;

// Skips only the four JSON white-space characters.
size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// RawMembers splits the text of a JSON object into Members; null has none.
// Anything else is not an object: nullopt.
std::optional<Members> RawMembers(std::string_view text) {
  // Each value's text is kept as written, so numbers keep their decimal spelling when the object
  // is rewritten.
  size_t pos = SkipSpace(text, 0);
  // A leading "null" yields an empty member list; callers parse the text strictly first.
  if (text.substr(pos, 4) == "null") return Members{};  // the text is known to be JSON
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  Members members;
  pos = SkipSpace(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') return members;
  while (pos < text.size()) {
    size_t end = 0;
    // end receives the length the parse consumed, which moves pos past the key and later past the
    // value.
    base::Result<base::Json> key = base::ParseJson(text.substr(pos), &end);
    if (!key.ok() || !key->is_string()) return std::nullopt;
    pos = SkipSpace(text, pos + end);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = SkipSpace(text, pos + 1);
    if (!base::ParseJson(text.substr(pos), &end).ok()) return std::nullopt;
    std::string name = key->get<std::string>();
    std::string value(text.substr(pos, end));
    // A repeated name keeps its first place and takes the later value.
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const auto& m) { return m.first == name; });
    if (same == members.end()) {
      members.emplace_back(std::move(name), std::move(value));
    } else {
      same->second = std::move(value);
    }
    pos = SkipSpace(text, pos + end);
    if (pos < text.size() && text[pos] == '}') return members;
    if (pos >= text.size() || text[pos] != ',') return std::nullopt;
    pos = SkipSpace(text, pos + 1);
  }
  // The text ran out before a closing brace.
  return std::nullopt;
}

// Compact drops the white space between tokens of a JSON text and escapes
// <, >, &, U+2028 and U+2029 in strings, as base::DumpJson does; numbers
// keep their decimal text and everything else its spelling.
std::string Compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // A backslash is copied together with the character after it, so an escaped quote never ends
    // the string.
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// WriteObject writes members compact, in key order.
std::string WriteObject(const Members& members) {
  // Sorts pointers rather than the pairs, ordering by the bytes of each name.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* x, const auto* y) { return x->first < y->first; });
  std::string out = "{";
  for (const auto* m : sorted) {
    if (out.size() > 1) out += ',';
    // Names are re-encoded, and values are compacted from their raw text.
    out += base::DumpJson(base::Json(m->first));
    out += ':';
    out += Compact(m->second);
  }
  return out + "}";
}

bool IsEmptyObject(std::string_view text) {
  base::Result<base::Json> v = base::ParseJsonStrict(text);
  return v.ok() && v->is_object() && v->empty();
}

// Strip drops from a group's value the members that repeat their default
// and were not set to it before. It gives the group's new text, or nullopt
// when nothing changed.
std::optional<std::string> Strip(const SchemaNode& group, std::string_view value,
                                 const base::Json* previous) {
  // A value that is not an object, or null, leaves the group unchanged.
  std::optional<Members> members = RawMembers(value);
  if (!members) return std::nullopt;
  Members out;
  bool changed = false;
  for (auto& [name, raw] : *members) {
    auto prop_it = group.properties->find(name);
    const SchemaNode* prop = prop_it == group.properties->end() ? nullptr : prop_it->second.get();
    const bool required =
        std::find(group.required.begin(), group.required.end(), name) != group.required.end();
    // Members the schema does not describe, and required ones, are always kept as written.
    if (prop == nullptr || required) {
      out.emplace_back(std::move(name), std::move(raw));
      continue;
    }
    if (IsGroup(prop)) {
      // Nested groups are stripped against the matching member of the previous value.
      if (std::optional<std::string> stripped = Strip(*prop, raw, Member(previous, name))) {
        raw = std::move(*stripped);
        changed = true;
      }
      // A group left empty is dropped and counts as a change, even if it was already {} in the
      // input.
      if (IsEmptyObject(raw)) {
        changed = true;
        continue;
      }
      out.emplace_back(std::move(name), std::move(raw));
      continue;
    }
    base::Result<base::Json> v = base::ParseJsonStrict(raw);
    const base::Json* def = prop->def ? &*prop->def : nullptr;
    // For example, with a default of 3, a value of 3 is dropped when the previous value was absent
    // or 5, but kept when it was 3.
    if (v.ok() && Same(*prop, &*v, def) && !Same(*prop, &*v, Member(previous, name))) {
      changed = true;
      continue;
    }
    out.emplace_back(std::move(name), std::move(raw));
  }
  // With no change, nullopt lets the caller keep the original text byte for byte.
  if (!changed) return std::nullopt;
  return WriteObject(out);
}

}  // namespace

// For example, "2.50" gives digits "250" with exp10 -2. Halving once leaves 125 and one two;
// dividing by five twice uses both fives. The result is "5/2". Text outside plain number syntax is
// returned unchanged.
std::string RatString(std::string_view text) {
  const std::string original(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  std::string digits;
  size_t start = i;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  // Numbers without an integer part, such as ".5", are left as written.
  if (i == start) return original;
  long exp10 = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    start = i;
    while (i < text.size() && IsDigit(text[i])) digits += text[i++];
    if (i == start) return original;
    exp10 -= static_cast<long>(i - start);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    start = i;
    long exp = 0;
    while (i < text.size() && IsDigit(text[i])) {
      // Exponents with more than six digits are left as written, which keeps exp within range.
      if (i - start >= 6) return original;  // far beyond any bound a schema means
      exp = exp * 10 + (text[i++] - '0');
    }
    if (i == start) return original;
    exp10 += exp_negative ? -exp : exp;
  }
  if (i != text.size()) return original;
  // Keep the work bounded: a bound with a thousand digits is not a setting.
  constexpr long kMaxDigits = 1000;
  if (exp10 > kMaxDigits || exp10 < -kMaxDigits) return original;

  std::string num = StripZeros(std::move(digits));
  // Zero in any spelling, "-0" included, prints as "0".
  if (num == "0") return "0";
  std::string den = "1";
  if (exp10 >= 0) {
    num.append(static_cast<size_t>(exp10), '0');
  } else {
    // Dividing by 10^k is dividing by 2^k and 5^k; common factors are cancelled first so the
    // fraction ends in lowest terms.
    long twos = -exp10;
    long fives = -exp10;
    while (twos > 0 && Mod(num, 2) == 0) {
      num = Div(num, 2);
      --twos;
    }
    while (fives > 0 && Mod(num, 5) == 0) {
      num = Div(num, 5);
      --fives;
    }
    for (long k = 0; k < twos; ++k) den = Mul(den, 2);
    for (long k = 0; k < fives; ++k) den = Mul(den, 5);
  }
  std::string out = negative ? "-" + num : num;
  if (den != "1") out += "/" + den;
  return out;
}

base::Error ValidateConfig(std::string_view schema_text, std::string_view config) {
  // A blank schema accepts any configuration.
  if (Blank(schema_text)) return {};
  base::Result<jsonschema::Schema> schema = jsonschema::Schema::Compile(schema_text);
  if (!schema.ok()) return NewValidationError("workstream type has an invalid schema");

  // A blank configuration is validated as an empty object, so required members still fail.
  base::Json instance = base::Json::object();
  if (!Blank(config)) {
    base::Result<base::Json> parsed = base::ParseJsonStrict(config);
    if (!parsed.ok()) return NewValidationError("configuration is not valid JSON");
    instance = std::move(*parsed);
  }

  std::vector<jsonschema::Failure> failures = schema->Validate(instance);
  if (failures.empty()) return {};

  FieldMap fields;
  for (const jsonschema::Failure& f : failures) {
    // Each missing name becomes its own field under the object's pointer, worded "required".
    if (f.kind == jsonschema::Kind::kRequired) {
      for (const std::string& name : f.params) {
        fields[f.pointer + "/" + jsonschema::EscapePointerToken(name)] = "required";
      }
      continue;
    }
    // Failures at the document root are keyed "/".
    const std::string key = f.pointer.empty() ? "/" : f.pointer;
    auto it = fields.find(key);
    if (it != fields.end() && it->second == kNotAChoice) continue;
    // Otherwise the last failure at a pointer wins.
    fields[key] = Reason(f);
  }
  std::string message = "configuration is invalid";
  // Fields stay empty only when every failure is a required failure with no names; the validator's
  // own messages are then joined instead.
  if (fields.empty()) {
    std::vector<std::string> texts;
    for (const jsonschema::Failure& f : failures) texts.push_back(f.message);
    message = Join(texts, "; ");
  }
  return NewValidationError(std::move(message), std::move(fields));
}

}  // namespace tv::provider

namespace tv::provider {

// Any input that fails to parse, and any schema without properties, gives the config back
// unchanged. Only top-level members whose schema is a group are stripped, so top-level scalars are
// never removed. Previous text that is not valid JSON counts as absent.
std::string WithoutDefaults(std::string_view schema_text, std::string_view config,
                            std::string_view previous_text) {
  const std::string unchanged(config);
  base::Result<base::Json> schema_json = base::ParseJsonStrict(schema_text);
  if (!schema_json.ok()) return unchanged;
  base::Result<std::shared_ptr<const SchemaNode>> schema = NodeFromJson(*schema_json);
  if (!schema.ok() || *schema == nullptr || !(*schema)->properties) return unchanged;
  // The strict parse comes first so the looser scan in RawMembers only ever sees valid JSON.
  if (!base::ParseJsonStrict(config).ok()) return unchanged;
  std::optional<Members> top = RawMembers(config);
  if (!top) return unchanged;
  std::optional<base::Json> previous;
  if (base::Result<base::Json> p = base::ParseJsonStrict(previous_text); p.ok()) {
    previous = std::move(*p);
  }

  bool changed = false;
  for (auto& [name, raw] : *top) {
    auto prop = (*schema)->properties->find(name);
    if (prop == (*schema)->properties->end() || !IsGroup(prop->second.get())) continue;
    if (std::optional<std::string> stripped =
            Strip(*prop->second, raw, Member(previous ? &*previous : nullptr, name))) {
      raw = std::move(*stripped);
      changed = true;
    }
  }
  // The text is rewritten in key order only when some group changed.
  return changed ? WriteObject(*top) : unchanged;
}

}  // namespace tv::provider
