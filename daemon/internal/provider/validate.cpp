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

constexpr std::string_view kNotAChoice = "is not one of the choices on offer";

// ---------------------------------------------------------------------------
// Exact fractions over decimal digit strings (most significant digit first).

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Mod(const std::string& digits, int m) {
  int r = 0;
  for (char c : digits) r = (r * 10 + (c - '0')) % m;
  return r;
}

std::string StripZeros(std::string digits) {
  size_t i = digits.find_first_not_of('0');
  return i == std::string::npos ? "0" : digits.substr(i);
}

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

// EscapePointerToken escapes a member name for a JSON Pointer in one pass.
std::string EscapePointerToken(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FirstParam(const jsonschema::Failure& f) {
  return f.params.empty() ? std::string() : f.params.front();
}

// Reason words one failure for the user.
std::string Reason(const jsonschema::Failure& f) {
  using jsonschema::Kind;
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
      if (FirstParam(f) == "1") return "required";
      return base::Sprintf("must be at least %s characters", FirstParam(f));
    case Kind::kOneOf:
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

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// ---------------------------------------------------------------------------
// WithoutDefaults

// SchemaNode is the part of a schema WithoutDefaults reads. Keys match as
// the schema's other readers match them (case folding, last one wins).
struct SchemaNode {
  base::Json type;  // raw; null when absent
  std::optional<std::map<std::string, std::shared_ptr<const SchemaNode>>> properties;
  std::vector<std::string> required;
  std::optional<base::Json> def;  // absent when the schema gives no default
  bool unique_items = false;
  std::shared_ptr<const SchemaNode> items;
  size_t one_of = 0;  // number of alternatives
  size_t enum_size = 0;
};

base::Result<std::shared_ptr<const SchemaNode>> NodeFromJson(const base::Json& j);

// ListSize reads a member that must be a list (or absent or null).
base::Result<size_t> ListSize(base::JsonReader& r, std::string_view key) {
  const base::Json* v = r.Find(key);
  if (v == nullptr) return size_t{0};
  if (!v->is_array()) return base::Errorf("%s is not a list", key);
  return v->size();
}

base::Result<std::shared_ptr<const SchemaNode>> NodeFromJson(const base::Json& j) {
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
  if (const base::Json* def = r.Find("default")) {
    node->def = *def;
  } else if (j.contains("default")) {
    node->def = base::Json(nullptr);  // a default of null is a default too
  }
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
  if (TypeIs(node, "array") && node.unique_items) return true;
  return node.items != nullptr && (node.items->one_of > 0 || node.items->enum_size > 0);
}

// DeepEqual compares decoded values: numbers as floating point, object
// members regardless of order.
bool DeepEqual(const base::Json& a, const base::Json& b) {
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
  return std::all_of(a.begin(), a.end(), [&](const base::Json& x) {
    return std::any_of(b.begin(), b.end(), [&](const base::Json& y) { return DeepEqual(x, y); });
  });
}

// Same compares two values under a property node; an absent one is never the same.
bool Same(const SchemaNode& node, const base::Json* a, const base::Json* b) {
  if (a == nullptr || b == nullptr) return false;
  if (IsSet(node) && a->is_array() && b->is_array()) return Covers(*a, *b) && Covers(*b, *a);
  return DeepEqual(*a, *b);
}

// Sorted copies an object with its members in key order, as Go writes maps.
base::Json Sorted(const base::Json& object) {
  std::vector<const std::string*> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const auto* x, const auto* y) { return *x < *y; });
  base::Json out = base::Json::object();
  for (const std::string* k : keys) out[*k] = object.at(*k);
  return out;
}

const base::Json* Member(const base::Json* object, const std::string& name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

// Strip drops from a group's value the members that repeat their default
// and were not set to it before; true when anything changed.
bool Strip(const SchemaNode& group, base::Json& value, const base::Json* previous) {
  if (!value.is_object()) return false;
  base::Json out = base::Json::object();
  bool changed = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& name = it.key();
    auto prop_it = group.properties->find(name);
    const SchemaNode* prop = prop_it == group.properties->end() ? nullptr : prop_it->second.get();
    const bool required =
        std::find(group.required.begin(), group.required.end(), name) != group.required.end();
    if (prop == nullptr || required) {
      out[name] = std::move(it.value());
      continue;
    }
    if (IsGroup(prop)) {
      base::Json member = std::move(it.value());
      if (Strip(*prop, member, Member(previous, name))) changed = true;
      if (member.is_object() && member.empty()) {
        changed = true;
        continue;
      }
      out[name] = std::move(member);
      continue;
    }
    const base::Json* def = prop->def ? &*prop->def : nullptr;
    if (Same(*prop, &it.value(), def) && !Same(*prop, &it.value(), Member(previous, name))) {
      changed = true;
      continue;
    }
    out[name] = std::move(it.value());
  }
  value = changed ? Sorted(out) : std::move(out);
  return changed;
}

}  // namespace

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
  if (num == "0") return "0";
  std::string den = "1";
  if (exp10 >= 0) {
    num.append(static_cast<size_t>(exp10), '0');
  } else {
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
  if (Blank(schema_text)) return {};
  base::Result<jsonschema::Schema> schema = jsonschema::Schema::Compile(schema_text);
  if (!schema.ok()) return NewValidationError("workstream type has an invalid schema");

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
    if (f.kind == jsonschema::Kind::kRequired) {
      for (const std::string& name : f.params) {
        fields[f.pointer + "/" + EscapePointerToken(name)] = "required";
      }
      continue;
    }
    const std::string key = f.pointer.empty() ? "/" : f.pointer;
    auto it = fields.find(key);
    if (it != fields.end() && it->second == kNotAChoice) continue;
    fields[key] = Reason(f);
  }
  std::string message = "configuration is invalid";
  if (fields.empty()) {
    std::vector<std::string> texts;
    for (const jsonschema::Failure& f : failures) texts.push_back(f.message);
    message = Join(texts, "; ");
  }
  return NewValidationError(std::move(message), std::move(fields));
}

}  // namespace tv::provider

namespace tv::provider {

std::string WithoutDefaults(std::string_view schema_text, std::string_view config,
                            std::string_view previous_text) {
  const std::string unchanged(config);
  base::Result<base::Json> schema_json = base::ParseJsonStrict(schema_text);
  if (!schema_json.ok()) return unchanged;
  base::Result<std::shared_ptr<const SchemaNode>> schema = NodeFromJson(*schema_json);
  if (!schema.ok() || *schema == nullptr) return unchanged;
  base::Result<base::Json> parsed = base::ParseJsonStrict(config);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) return unchanged;
  base::Json top = std::move(*parsed);
  if (top.is_null() || !(*schema)->properties) return unchanged;
  std::optional<base::Json> previous;
  if (base::Result<base::Json> p = base::ParseJsonStrict(previous_text); p.ok()) {
    previous = std::move(*p);
  }

  bool changed = false;
  for (const auto& [name, prop] : *(*schema)->properties) {
    if (!IsGroup(prop.get())) continue;
    auto it = top.find(name);
    if (it == top.end()) continue;
    if (Strip(*prop, *it, Member(previous ? &*previous : nullptr, name))) changed = true;
  }
  if (!changed) return unchanged;
  return base::DumpJson(Sorted(top));
}

}  // namespace tv::provider
