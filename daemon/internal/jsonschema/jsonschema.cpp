/*
 * Compiles a JSON Schema subset and validates nlohmann JSON instances against it. Schema text is
 * parsed through a SAX Reader into a Value tree that keeps each number's written text, rejects
 * duplicate keys and caps nesting. Compiler turns that tree into a Rule tree and fails on any
 * keyword it does not know. Walker runs a Rule over an instance, either collecting every Failure
 * with its JSON Pointer or stopping at the first one. Equal and Hash compare numbers by value
 * across integer and float kinds, and serve const, enum and uniqueItems.
 */
#include "jsonschema/jsonschema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tv::jsonschema {

// Escapes one JSON Pointer token character by character: "a/b~c" becomes "a~1b~0c". Each character
// is handled once, so an emitted "~1" is never escaped again.
std::string EscapePointerToken(std::string_view name) {
  std::string out;
  out.reserve(name.size());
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

namespace {

using base::Json;

// Schema documents nest far less than this; the cap keeps the recursive
// compile, print and destroy steps off the end of the stack.
constexpr int kMaxSchemaDepth = 128;

// Value is a schema-document value that keeps every number as written.
struct Value {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Numbers keep their text as well as their value, so messages and enum params print 1.50 as
  // written rather than as 1.5.
  std::string text;  // a string's content or a number's text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool is_number() const {
    return type == Type::kInt || type == Type::kUint || type == Type::kFloat;
  }
  const Value* Find(std::string_view key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Reader builds a Value tree through nlohmann's SAX interface, which hands
// over the text of every floating-point number.
class Reader : public nlohmann::json_sax<Json> {
 public:
  // Holds the whole document once parsing succeeds; error is set whenever a callback returns
  // false.
  Value root;
  std::string error;

  bool null() override { return Put({}); }
  bool boolean(bool val) override { return Put({.type = Value::Type::kBool, .b = val}); }
  // Integers have no source text from the parser, so their decimal form is rebuilt with to_string.
  bool number_integer(number_integer_t val) override {
    return Put({.type = Value::Type::kInt, .i = val, .text = std::to_string(val)});
  }
  bool number_unsigned(number_unsigned_t val) override {
    return Put({.type = Value::Type::kUint, .u = val, .text = std::to_string(val)});
  }
  bool number_float(number_float_t val, const string_t& s) override {
    return Put({.type = Value::Type::kFloat, .d = val, .text = s});
  }
  bool string(string_t& val) override {
    return Put({.type = Value::Type::kString, .text = std::move(val)});
  }
  // Returning false stops the parse: a schema never holds binary values.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::Type::kObject); }
  // The new key is checked against the members already placed in the open object, so {"a":1,"a":2}
  // is refused with its name quoted in the error.
  bool key(string_t& val) override {
    for (const auto& [k, v] : stack_.back()->members) {
      if (k == val) {
        error = base::Sprintf("duplicate key %q", val);
        return false;
      }
    }
    key_ = std::move(val);
    return true;
  }
  // Containers close in the order they opened, so popping the innermost is enough.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Value::Type::kArray); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Place adds a value to the open container (or makes it the root) and
  // returns where it landed. An element's address stays put while it is
  // open: its parent grows only after it closes.
  Value* Place(Value v) {
    // The first value placed, with nothing open, becomes the root.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value* top = stack_.back();
    if (top->type == Value::Type::kArray) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    // The member takes the key stored by the last key() call; the move leaves key_ ready for the
    // next one.
    top->members.emplace_back(std::move(key_), std::move(v));
    return &top->members.back().second;
  }
  bool Put(Value v) {
    Place(std::move(v));
    return true;
  }
  bool Open(Value::Type type) {
    // stack_ counts open containers, so a 128th nested container opens but a 129th is refused,
    // which also bounds the recursion of ToJson, Compact and Compile.
    if (stack_.size() >= kMaxSchemaDepth) {
      error = base::Sprintf("nested deeper than %d levels", kMaxSchemaDepth);
      return false;
    }
    Value v;
    v.type = type;
    // The new container is pushed as open, so the values read next are placed inside it until its
    // end callback pops it.
    stack_.push_back(Place(std::move(v)));
    return true;
  }

  std::vector<Value*> stack_;
  std::string key_;
};

// Converts to nlohmann form for comparison; floats become doubles, and the written text is
// dropped.
Json ToJson(const Value& v) {
  switch (v.type) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kBool:
      return v.b;
    case Value::Type::kInt:
      return v.i;
    case Value::Type::kUint:
      return v.u;
    case Value::Type::kFloat:
      return v.d;
    case Value::Type::kString:
      return v.text;
    case Value::Type::kArray: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(ToJson(item));
      return out;
    }
    case Value::Type::kObject: {
      Json out = Json::object();
      // Keys are unique here because Reader refused duplicates.
      for (const auto& [k, m] : v.members) out[k] = ToJson(m);
      return out;
    }
  }
  return nullptr;
}

std::string QuoteJson(std::string_view s) {
  // With the replace handler, invalid UTF-8 is printed as a replacement character instead of
  // throwing.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Compact prints a value as compact JSON with its numbers as written.
std::string Compact(const Value& v) {
  switch (v.type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return v.b ? "true" : "false";
    case Value::Type::kString:
      return QuoteJson(v.text);
    case Value::Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        out += Compact(v.items[i]);
      }
      return out + "]";
    }
    case Value::Type::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        out += QuoteJson(v.members[i].first) + ":" + Compact(v.members[i].second);
      }
      return out + "}";
    }
    default:
      // Numbers are printed from their text, so a schema's 1e2 shows as 1e2, not 100.
      return v.text;
  }
}

// Plain is the printed form of an enum value: text without quotes, numbers
// as written, anything else as compact JSON.
std::string Plain(const Value& v) {
  if (v.type == Value::Type::kString || v.is_number()) return v.text;
  return Compact(v);
}

// Numbers compare exactly across the three kinds nlohmann keeps.
constexpr int kUnordered = 2;

int Sign(bool less, bool greater) { return less ? -1 : greater ? 1 : 0; }

// Gives the sign of i compared with d. Any d at or above 2^63 exceeds every int64, and any d below
// -2^63 is smaller than all of them. Otherwise integer parts are compared first and the fraction
// decides a tie: i=3, d=3.5 gives t=3, ti=3, d>t, so -1; i=-3, d=-3.5 gives d<t, so 1.
int CompareSignedFloat(int64_t i, double d) {
  if (std::isnan(d)) return kUnordered;
  if (d >= 0x1p63) return -1;
  if (d < -0x1p63) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<int64_t>(t);
  if (i != ti) return Sign(i<ti, i> ti);
  return Sign(d > t, d < t);
}

// A negative d is below every unsigned value, and one at or above 2^64 is above all; otherwise
// this works like the signed case.
int CompareUnsignedFloat(uint64_t u, double d) {
  if (std::isnan(d)) return kUnordered;
  if (d < 0) return 1;
  if (d >= 0x1p64) return -1;
  double t = std::trunc(d);
  auto tu = static_cast<uint64_t>(t);
  if (u != tu) return Sign(u<tu, u> tu);
  return Sign(d > t, d < t);
}

struct Num {
  enum class Kind { kSigned, kUnsigned, kFloat } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Callers pass only numbers; any non-integer kind is read as a double.
Num NumOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer:
      return {Num::Kind::kSigned, j.get<int64_t>(), 0, 0};
    case Json::value_t::number_unsigned:
      return {Num::Kind::kUnsigned, 0, j.get<uint64_t>(), 0};
    default:
      return {Num::Kind::kFloat, 0, 0, j.get<double>()};
  }
}

Num NumOf(const Value& v) {
  switch (v.type) {
    case Value::Type::kInt:
      return {Num::Kind::kSigned, v.i, 0, 0};
    case Value::Type::kUint:
      return {Num::Kind::kUnsigned, 0, v.u, 0};
    default:
      return {Num::Kind::kFloat, 0, 0, v.d};
  }
}

// Compare gives -1, 0 or 1, or kUnordered when a NaN is involved.
int Compare(const Num& a, const Num& b) {
  using K = Num::Kind;
  if (a.kind == K::kFloat && b.kind == K::kFloat) {
    if (std::isnan(a.d) || std::isnan(b.d)) return kUnordered;
    return Sign(a.d<b.d, a.d> b.d);
  }
  if (a.kind == K::kFloat) {
    int c = b.kind == K::kSigned ? CompareSignedFloat(b.i, a.d) : CompareUnsignedFloat(b.u, a.d);
    return c == kUnordered ? c : -c;
  }
  if (b.kind == K::kFloat) {
    return a.kind == K::kSigned ? CompareSignedFloat(a.i, b.d) : CompareUnsignedFloat(a.u, b.d);
  }
  if (a.kind == K::kSigned && b.kind == K::kSigned) return Sign(a.i<b.i, a.i> b.i);
  if (a.kind == K::kUnsigned && b.kind == K::kUnsigned) return Sign(a.u<b.u, a.u> b.u);
  if (a.kind == K::kSigned) {
    if (a.i < 0) return -1;
    auto ai = static_cast<uint64_t>(a.i);
    return Sign(ai<b.u, ai> b.u);
  }
  if (b.i < 0) return 1;
  auto bi = static_cast<uint64_t>(b.i);
  return Sign(a.u<bi, a.u> bi);
}

const Json::object_t& ObjectOf(const Json& j) { return j.get_ref<const Json::object_t&>(); }
const Json::array_t& ArrayOf(const Json& j) { return j.get_ref<const Json::array_t&>(); }
// Walks the object's own iteration order to reach the i-th member; Hash relies on that order
// staying stable during one pass.
const std::pair<const std::string, Json>& MemberAt(const Json& j, size_t i) {
  return *(ObjectOf(j).begin() + i);
}

// Equal is deep equality with numbers compared by value (1 equals 1.0) and
// object members regardless of order. It walks with its own stack, so a
// deeply nested instance cannot overflow the call stack.
bool Equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Numbers are compared before kinds, because 1 and 1.0 have different nlohmann types but are
    // equal here.
    if (x->is_number() && y->is_number()) {
      if (Compare(NumOf(*x), NumOf(*y)) != 0) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::array: {
        const auto& xa = ArrayOf(*x);
        const auto& ya = ArrayOf(*y);
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) todo.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Json::value_t::object: {
        const auto& xo = ObjectOf(*x);
        const auto& yo = ObjectOf(*y);
        if (xo.size() != yo.size()) return false;
        using Member = const std::pair<const std::string, Json>*;
        // Members are paired after sorting by name, so {"a":1,"b":2} equals {"b":2,"a":1}; sizes
        // already match, so a name mismatch means different key sets.
        auto sorted = [](const Json::object_t& o) {
          std::vector<Member> out;
          out.reserve(o.size());
          for (const auto& m : o) out.push_back(&m);
          std::sort(out.begin(), out.end(), [](Member l, Member r) { return l->first < r->first; });
          return out;
        };
        auto xs = sorted(xo);
        auto ys = sorted(yo);
        for (size_t i = 0; i < xs.size(); ++i) {
          if (xs[i]->first != ys[i]->first) return false;
          todo.emplace_back(&xs[i]->second, &ys[i]->second);
        }
        break;
      }
      default:
        // Strings, booleans and null compare with nlohmann's own equality.
        if (*x != *y) return false;
    }
  }
  return true;
}

// Spreads the bits of h across the whole word, so inputs that differ slightly hash far apart.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// LeafHash hashes a scalar so that values Equal calls equal hash alike.
uint64_t LeafHash(const Json& j) {
  std::hash<std::string> text_hash;
  switch (j.type()) {
    case Json::value_t::null:
      return 1;
    case Json::value_t::boolean:
      return j.get<bool>() ? 2 : 3;
    case Json::value_t::string:
      return Mix(text_hash(j.get_ref<const std::string&>()) + 4);
    case Json::value_t::number_integer: {
      auto i = j.get<int64_t>();
      return i >= 0 ? Mix(static_cast<uint64_t>(i)) : Mix(static_cast<uint64_t>(i) ^ 0x5bd1e995ULL);
    }
    case Json::value_t::number_unsigned:
      return Mix(j.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = j.get<double>();
      if (d == std::trunc(d) && d >= 0 && d < 0x1p64) return Mix(static_cast<uint64_t>(d));
      if (d == std::trunc(d) && d < 0 && d >= -0x1p63) {
        return Mix(static_cast<uint64_t>(static_cast<int64_t>(d)) ^ 0x5bd1e995ULL);
      }
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return Mix(bits + 5);
    }
    default:
      return 6;
  }
}

// Hash is a deep hash consistent with Equal, computed with its own stack.
uint64_t Hash(const Json& root) {
  struct Frame {
    const Json* v;
    size_t next = 0;
    uint64_t acc = 0;
  };
  std::hash<std::string> text_hash;
  std::vector<Frame> stack{{&root}};
  uint64_t result = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    size_t size = f.v->is_array()    ? ArrayOf(*f.v).size()
                  : f.v->is_object() ? ObjectOf(*f.v).size()
                                     : 0;
    uint64_t h;
    if (!f.v->is_array() && !f.v->is_object()) {
      h = LeafHash(*f.v);
    } else if (f.next < size) {
      // The reference f is not used after push_back, which may move the stack's storage.
      const Json* child = f.v->is_array() ? &ArrayOf(*f.v)[f.next] : &MemberAt(*f.v, f.next).second;
      ++f.next;
      stack.push_back({child});
      continue;
    } else {
      h = Mix(f.acc + size + (f.v->is_array() ? 7 : 8));
    }
    stack.pop_back();
    if (stack.empty()) {
      result = h;
      break;
    }
    Frame& parent = stack.back();
    if (parent.v->is_array()) {
      parent.acc = parent.acc * 0x100000001b3ULL + h;
    } else {
      // Members add up, so their order does not count.
      parent.acc += Mix(text_hash(MemberAt(*parent.v, parent.next - 1).first) ^ h);
    }
  }
  return result;
}

// Quotes each name as JSON and joins them with ", " for messages.
std::string QuotedList(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(QuoteJson(n));
  return base::Join(quoted, ", ");
}

// One bit per type name, so a rule's type_mask is the OR of the names it lists.
enum TypeBit : uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kObjectBit = 4,
  kArrayBit = 8,
  kNumberBit = 16,
  kIntegerBit = 32,
  kStringBit = 64,
};

std::optional<uint8_t> TypeBitOf(std::string_view name) {
  if (name == "null") return kNullBit;
  if (name == "boolean") return kBooleanBit;
  if (name == "object") return kObjectBit;
  if (name == "array") return kArrayBit;
  if (name == "number") return kNumberBit;
  if (name == "integer") return kIntegerBit;
  if (name == "string") return kStringBit;
  return std::nullopt;
}

// Finite floats without a fraction count as whole, so 3.0 passes "integer" but 3.5, NaN and
// infinity do not.
bool IsWholeNumber(const Json& j) {
  if (j.is_number_integer()) return true;
  if (!j.is_number_float()) return false;
  double d = j.get<double>();
  return std::isfinite(d) && d == std::trunc(d);
}

// Names the kind shown in type messages; whole floats are reported as "integer", matching what
// TypeMatches accepts.
const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return IsWholeNumber(j) ? "integer" : "number";
    default:
      return "binary";
  }
}

bool TypeMatches(uint8_t mask, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return mask & kNullBit;
    case Json::value_t::boolean:
      return mask & kBooleanBit;
    case Json::value_t::object:
      return mask & kObjectBit;
    case Json::value_t::array:
      return mask & kArrayBit;
    case Json::value_t::string:
      return mask & kStringBit;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // "number" accepts every number, while "integer" accepts only whole ones: with mask
      // kIntegerBit, 2.0 passes and 2.5 fails.
      return (mask & kNumberBit) || ((mask & kIntegerBit) && IsWholeNumber(j));
    default:
      return false;
  }
}

// A literal from "const" or "enum": the value to compare and its printed forms.
struct Literal {
  Json value;
  // plain fills failure params and json fills messages, both computed once at compile time.
  std::string plain;
  std::string json;
};

struct Bound {
  // num is used for comparison, text for the message, so a bound keeps the form it was written in.
  Num num;
  std::string text;
};

bool IsAnnotation(std::string_view key) {
  static constexpr std::string_view kAnnotations[] = {
      "title",    "description", "default", "examples", "enumNames",
      "readOnly", "$schema",     "$id",     "format",
  };
  // Annotations and any key starting with "x-" are skipped at compile time and never checked.
  return key.starts_with("x-") ||
         std::find(std::begin(kAnnotations), std::end(kAnnotations), key) != std::end(kAnnotations);
}

// Rule is one compiled schema.
struct Rule {
  // A boolean schema: true accepts everything, false nothing.
  std::optional<bool> boolean;

  std::vector<std::string> types;  // as the schema lists them
  uint8_t type_mask = 0;
  // has_type is separate from the mask because "type": [] sets no bit yet rejects every value.
  bool has_type = false;

  std::optional<Literal> const_value;
  std::optional<std::vector<Literal>> enum_values;

  std::optional<Bound> minimum;
  std::optional<Bound> maximum;

  std::optional<uint64_t> min_length;
  std::optional<uint64_t> max_length;
  std::shared_ptr<const RE2> pattern;

  std::vector<std::pair<std::string, std::unique_ptr<Rule>>> properties;
  // Maps names to children owned by properties, letting Declared and WalkMembers look a member up
  // without scanning the list.
  std::unordered_map<std::string, const Rule*> property_index;
  std::vector<std::pair<std::shared_ptr<const RE2>, std::unique_ptr<Rule>>> pattern_properties;
  // Holds either a boolean schema or a full one; only false makes CheckKind report extra members.
  std::unique_ptr<Rule> additional;  // absent: any extra member is fine
  std::vector<std::string> required;

  std::unique_ptr<Rule> items;
  bool unique_items = false;

  std::vector<std::unique_ptr<Rule>> one_of;
};

class Compiler {
 public:
  // A boolean schema needs no keywords. For an object, keywords compile in document order and the
  // first error ends the whole compile; at grows as a JSON Pointer such as /properties/a~1b.
  base::Result<std::unique_ptr<Rule>> Compile(const Value& v, const std::string& at) {
    auto node = std::make_unique<Rule>();
    if (v.type == Value::Type::kBool) {
      node->boolean = v.b;
      return node;
    }
    if (v.type != Value::Type::kObject) return Fail(at, "a schema must be an object or a boolean");
    for (const auto& [key, value] : v.members) {
      std::string here = at + "/" + EscapePointerToken(key);
      base::Error err = Keyword(*node, key, value, here);
      if (err) return err;
    }
    return node;
  }

 private:
  static base::Error Fail(const std::string& at, std::string_view what) {
    // The root is reported as "#" and nested places as "#/properties/a".
    return base::Errorf("%s at %q", what, at.empty() ? "#" : "#" + at);
  }

  base::Error Child(const Value& v, const std::string& at, std::unique_ptr<Rule>& out) {
    auto r = Compile(v, at);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return {};
  }

  // Compiling a pattern costs far more than the rest of a schema, and launch schemas are compiled
  // on every validation: compiled patterns are shared (RE2 matching is thread-safe), a bounded
  // number of them.
  static base::Result<std::shared_ptr<const RE2>> Regex(const std::string& source,
                                                        const std::string& at) {
    // When 256 patterns are cached the whole cache is cleared; rules already compiled keep their
    // patterns alive through shared_ptr.
    static constexpr size_t kMaxCached = 256;
    static std::mutex mu;
    static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;  // guarded by mu
    {
      std::lock_guard lock(mu);
      if (auto it = cache.find(source); it != cache.end()) return it->second;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    // Compiling happens outside the lock, so two threads may build the same pattern; emplace keeps
    // whichever was cached first.
    auto re = std::make_shared<const RE2>(source, opts);
    if (!re->ok()) return Fail(at, base::Sprintf("pattern %q refused: %s", source, re->error()));
    std::lock_guard lock(mu);
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(source, re);
    return re;
  }

  // Accepts 3 and 3.0; refuses -1, 2.5, values at or above 2^64 and anything that is not a number.
  static base::Result<uint64_t> Length(const Value& v, const std::string& at) {
    if (v.type == Value::Type::kUint) return v.u;
    if (v.type == Value::Type::kInt && v.i >= 0) return static_cast<uint64_t>(v.i);
    if (v.type == Value::Type::kFloat && v.d >= 0 && v.d < 0x1p64 && v.d == std::trunc(v.d)) {
      return static_cast<uint64_t>(v.d);
    }
    return Fail(at, "a length must be a non-negative whole number");
  }

  base::Error Keyword(Rule& node, const std::string& key, const Value& v, const std::string& at) {
    if (IsAnnotation(key)) return {};
    if (key == "type") {
      node.has_type = true;
      std::vector<const Value*> names;
      if (v.type == Value::Type::kArray) {
        for (const auto& item : v.items) names.push_back(&item);
      } else {
        names.push_back(&v);
      }
      for (const Value* name : names) {
        if (name->type != Value::Type::kString)
          return Fail(at, "a type must be a name or a list of names");
        auto bit = TypeBitOf(name->text);
        if (!bit) return Fail(at, base::Sprintf("unknown type %q", name->text));
        // Each name may appear once: ["string","string"] is refused, while "number" and "integer"
        // are distinct bits and may both be listed.
        if (node.type_mask & *bit)
          return Fail(at, base::Sprintf("type %q listed twice", name->text));
        node.type_mask |= *bit;
        node.types.push_back(name->text);
      }
      return {};
    }
    if (key == "const") {
      node.const_value = Literal{ToJson(v), Plain(v), Compact(v)};
      return {};
    }
    if (key == "enum") {
      if (v.type != Value::Type::kArray) return Fail(at, "enum must be a list");
      std::vector<Literal> values;
      // An empty list is accepted and then matches no value at all.
      for (const auto& item : v.items) values.push_back({ToJson(item), Plain(item), Compact(item)});
      node.enum_values = std::move(values);
      return {};
    }
    if (key == "minimum" || key == "maximum") {
      if (!v.is_number()) return Fail(at, base::Sprintf("%s must be a number", key));
      (key == "minimum" ? node.minimum : node.maximum) = Bound{NumOf(v), v.text};
      return {};
    }
    if (key == "minLength" || key == "maxLength") {
      auto n = Length(v, at);
      if (!n.ok()) return n.error();
      (key == "minLength" ? node.min_length : node.max_length) = *n;
      return {};
    }
    if (key == "pattern") {
      if (v.type != Value::Type::kString) return Fail(at, "pattern must be text");
      auto re = Regex(v.text, at);
      if (!re.ok()) return re.error();
      node.pattern = std::move(*re);
      return {};
    }
    if (key == "properties") {
      if (v.type != Value::Type::kObject) return Fail(at, "properties must be an object");
      for (const auto& [name, sub] : v.members) {
        std::unique_ptr<Rule> child;
        if (auto err = Child(sub, at + "/" + EscapePointerToken(name), child)) return err;
        // The index takes the raw pointer before ownership moves into properties; the Rule itself
        // does not move, so the pointer stays valid.
        node.property_index[name] = child.get();
        node.properties.emplace_back(name, std::move(child));
      }
      return {};
    }
    if (key == "patternProperties") {
      if (v.type != Value::Type::kObject) return Fail(at, "patternProperties must be an object");
      for (const auto& [source, sub] : v.members) {
        std::string here = at + "/" + EscapePointerToken(source);
        auto re = Regex(source, here);
        if (!re.ok()) return re.error();
        std::unique_ptr<Rule> child;
        if (auto err = Child(sub, here, child)) return err;
        node.pattern_properties.emplace_back(std::move(*re), std::move(child));
      }
      return {};
    }
    // A boolean value compiles as a boolean schema, which CheckKind and WalkMembers treat
    // separately from a full schema.
    if (key == "additionalProperties") return Child(v, at, node.additional);
    if (key == "required") {
      if (v.type != Value::Type::kArray) return Fail(at, "required must be a list of names");
      for (const auto& item : v.items) {
        if (item.type != Value::Type::kString) return Fail(at, "required must be a list of names");
        if (std::find(node.required.begin(), node.required.end(), item.text) !=
            node.required.end()) {
          return Fail(at, base::Sprintf("%q required twice", item.text));
        }
        node.required.push_back(item.text);
      }
      return {};
    }
    if (key == "items") {
      if (v.type == Value::Type::kArray) return Fail(at, "the list form of items is not supported");
      return Child(v, at, node.items);
    }
    if (key == "uniqueItems") {
      if (v.type != Value::Type::kBool) return Fail(at, "uniqueItems must be true or false");
      node.unique_items = v.b;
      return {};
    }
    if (key == "oneOf") {
      // An empty list is refused because no value could then match exactly one alternative.
      if (v.type != Value::Type::kArray || v.items.empty())
        return Fail(at, "oneOf must be a non-empty list");
      for (size_t i = 0; i < v.items.size(); ++i) {
        std::unique_ptr<Rule> child;
        if (auto err = Child(v.items[i], at + "/" + std::to_string(i), child)) return err;
        node.one_of.push_back(std::move(child));
      }
      return {};
    }
    return Fail(at, base::Sprintf("unsupported keyword %q", key));
  }
};

// Walker runs a compiled schema over an instance. Without a failure list it
// stops at the first failure. Its recursion follows the schema, whose depth
// is capped, never the instance alone.
class Walker {
 public:
  // With no list (out is null) the walk stops at the first failure and records nothing.
  explicit Walker(std::vector<Failure>* out) : out_(out) {}

  bool Walk(const Rule& n, const Json& v, std::string& ptr) {
    if (n.boolean) {
      if (*n.boolean) return true;
      // Add does nothing without a list, so a probe only learns the false result.
      Add(Kind::kFalseSchema, ptr, {}, "no value is allowed here");
      return false;
    }
    // Each step reports false when a failure ends the walk (no list); ok
    // turns false at any failure.
    bool ok = true;
    // Checks run in this order and each returns false only when the walk must stop; with a list
    // all four always run.
    if (!CheckValue(n, v, ptr, ok) || !CheckKind(n, v, ptr, ok) || !CheckOneOf(n, v, ptr, ok) ||
        !WalkChildren(n, v, ptr, ok)) {
      return false;
    }
    return ok;
  }

 private:
  // Fail records a failure at ptr when there is a list; true when the walk
  // ends there (there is none).
  template <typename Message>
  bool Fail(bool& ok, const std::string& ptr, Kind kind, std::vector<std::string> params,
            Message message) {
    // The message is built only when there is a list, so a stopping walk never formats text.
    ok = false;
    if (out_) Add(kind, ptr, std::move(params), message());
    return out_ == nullptr;
  }

  // CheckValue checks the type, const and enum of v.
  bool CheckValue(const Rule& n, const Json& v, const std::string& ptr, bool& ok) {
    if (n.has_type && !TypeMatches(n.type_mask, v)) {
      if (Fail(ok, ptr, Kind::kType, n.types, [&] {
            return base::Sprintf("got %s, want %s", TypeName(v), base::Join(n.types, " or "));
          })) {
        return false;
      }
    }
    if (n.const_value && !Equal(v, n.const_value->value)) {
      if (Fail(ok, ptr, Kind::kConst, {}, [&] { return "value must be " + n.const_value->json; }))
        return false;
    }
    if (n.enum_values) {
      bool found = std::any_of(n.enum_values->begin(), n.enum_values->end(),
                               [&](const Literal& l) { return Equal(v, l.value); });
      if (!found) {
        std::vector<std::string> params;
        // Enum params are gathered only when a list will receive them.
        if (out_) {
          for (const auto& l : *n.enum_values) params.push_back(l.plain);
        }
        if (Fail(ok, ptr, Kind::kEnum, std::move(params), [&] {
              std::vector<std::string> texts;
              for (const auto& l : *n.enum_values) texts.push_back(l.json);
              return "value must be one of " + base::Join(texts, ", ");
            })) {
          return false;
        }
      }
    }
    return true;
  }

  // CheckKind checks what applies to v's kind: the bounds of a number, the
  // length and pattern of a string, the members an object must or must not
  // have, the uniqueness of an array's items.
  bool CheckKind(const Rule& n, const Json& v, const std::string& ptr, bool& ok) {
    if (v.is_number()) {
      Num num = NumOf(v);
      // A kUnordered result is neither -1 nor 1, so it fails neither bound.
      if (n.minimum && Compare(num, n.minimum->num) == -1) {
        if (Fail(ok, ptr, Kind::kMinimum, {n.minimum->text},
                 [&] { return "must be >= " + n.minimum->text + " but found " + v.dump(); })) {
          return false;
        }
      }
      if (n.maximum && Compare(num, n.maximum->num) == 1) {
        if (Fail(ok, ptr, Kind::kMaximum, {n.maximum->text},
                 [&] { return "must be <= " + n.maximum->text + " but found " + v.dump(); })) {
          return false;
        }
      }
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (n.min_length || n.max_length) {
        // Length is counted by base::RuneCount on the string, not by its byte size.
        uint64_t length = base::RuneCount(s);
        if (n.min_length && length < *n.min_length) {
          if (Fail(ok, ptr, Kind::kMinLength, {std::to_string(*n.min_length)}, [&] {
                return base::Sprintf("length must be >= %d, but got %d", *n.min_length, length);
              })) {
            return false;
          }
        }
        if (n.max_length && length > *n.max_length) {
          if (Fail(ok, ptr, Kind::kMaxLength, {std::to_string(*n.max_length)}, [&] {
                return base::Sprintf("length must be <= %d, but got %d", *n.max_length, length);
              })) {
            return false;
          }
        }
      }
      // PartialMatch accepts a match anywhere in the string unless the pattern anchors itself.
      if (n.pattern && !RE2::PartialMatch(s, *n.pattern)) {
        if (Fail(ok, ptr, Kind::kPattern, {}, [&] {
              return base::Sprintf("does not match pattern %q", n.pattern->pattern());
            })) {
          return false;
        }
      }
    } else if (v.is_object()) {
      if (!n.required.empty()) {
        std::vector<std::string> missing;
        for (const auto& name : n.required) {
          if (!v.contains(name)) missing.push_back(name);
        }
        if (!missing.empty()) {
          if (Fail(ok, ptr, Kind::kRequired, missing,
                   [&] { return "missing properties: " + QuotedList(missing); })) {
            return false;
          }
        }
      }
      // Extra members are reported here in one failure listing them all, and WalkMembers does not
      // walk them.
      if (n.additional && n.additional->boolean == false) {
        std::vector<std::string> extra;
        for (const auto& [name, member] : ObjectOf(v)) {
          if (!Declared(n, name)) extra.push_back(name);
        }
        if (!extra.empty()) {
          if (Fail(ok, ptr, Kind::kAdditionalProperties, extra,
                   [&] { return "additional properties " + QuotedList(extra) + " not allowed"; })) {
            return false;
          }
        }
      }
    } else if (v.is_array() && n.unique_items) {
      if (auto pair = Duplicate(v)) {
        if (Fail(ok, ptr, Kind::kUniqueItems, {}, [&] {
              return base::Sprintf("items at %d and %d are equal", pair->first, pair->second);
            })) {
          return false;
        }
      }
    }
    return true;
  }

  // CheckOneOf checks that exactly one alternative of oneOf matches v.
  bool CheckOneOf(const Rule& n, const Json& v, std::string& ptr, bool& ok) {
    if (!n.one_of.empty()) {
      int matched = 0;
      for (const auto& alt : n.one_of) {
        // Each alternative runs in a list-less probe, so its own failures never reach the report;
        // every alternative is tried, so the count can exceed 2.
        Walker probe(nullptr);
        if (probe.Walk(*alt, v, ptr)) ++matched;
      }
      if (matched != 1) {
        if (Fail(ok, ptr, Kind::kOneOf, {std::to_string(matched)}, [&] {
              return matched == 0
                         ? std::string("value matches no alternative of oneOf")
                         : base::Sprintf("value matches %d alternatives of oneOf, want one",
                                         matched);
            })) {
          return false;
        }
      }
    }
    return true;
  }

  // WalkChildren walks the members of an object or the items of an array.
  bool WalkChildren(const Rule& n, const Json& v, std::string& ptr, bool& ok) {
    // Every object goes through WalkMembers, while arrays are walked only when items is set.
    if (v.is_object()) {
      if (!WalkMembers(n, v, ptr)) {
        ok = false;
        if (!out_) return false;
      }
    } else if (v.is_array() && n.items) {
      const auto& items = ArrayOf(v);
      // ptr is extended with "/i" for each item and cut back to len afterwards, so siblings start
      // from the same prefix.
      size_t len = ptr.size();
      for (size_t i = 0; i < items.size(); ++i) {
        ptr += '/';
        ptr += std::to_string(i);
        bool item_ok = Walk(*n.items, items[i], ptr);
        ptr.resize(len);
        if (!item_ok) {
          ok = false;
          if (!out_) return false;
        }
      }
    }
    return true;
  }

  // A name counts as declared if properties names it or any patternProperties pattern matches it.
  static bool Declared(const Rule& n, const std::string& name) {
    if (n.property_index.contains(name)) return true;
    return std::any_of(n.pattern_properties.begin(), n.pattern_properties.end(),
                       [&](const auto& pp) { return RE2::PartialMatch(name, *pp.first); });
  }

  bool WalkMembers(const Rule& n, const Json& v, std::string& ptr) {
    // With no member keywords at all, there is nothing to walk.
    if (n.properties.empty() && n.pattern_properties.empty() && !n.additional) return true;
    // An extra member under additionalProperties: false was reported once, above.
    bool walk_extra = n.additional && n.additional->boolean != false;
    bool ok = true;
    size_t len = ptr.size();
    for (const auto& [name, member] : ObjectOf(v)) {
      ptr += '/';
      ptr += EscapePointerToken(name);
      bool declared = false;
      if (auto it = n.property_index.find(name); it != n.property_index.end()) {
        declared = true;
        // Walk comes first in the && so it still runs after an earlier failure when failures are
        // being listed.
        ok = Walk(*it->second, member, ptr) && ok;
      }
      // A member may match a named property and several patterns; it is walked under each of them.
      for (const auto& [re, sub] : n.pattern_properties) {
        if (!out_ && !ok) break;
        if (RE2::PartialMatch(name, *re)) {
          declared = true;
          ok = Walk(*sub, member, ptr) && ok;
        }
      }
      // Only members that nothing declared fall to additionalProperties.
      if (!declared && walk_extra && (out_ || ok)) ok = Walk(*n.additional, member, ptr) && ok;
      ptr.resize(len);
      // Without a list the first failing member ends the loop.
      if (!ok && !out_) return false;
    }
    return ok;
  }

  // Duplicate finds the first two equal items, comparing only items whose
  // hashes agree.
  static std::optional<std::pair<size_t, size_t>> Duplicate(const Json& v) {
    const auto& items = ArrayOf(v);
    if (items.size() < 2) return std::nullopt;
    std::vector<std::pair<uint64_t, size_t>> hashed;
    hashed.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) hashed.emplace_back(Hash(items[i]), i);
    std::sort(hashed.begin(), hashed.end());
    std::optional<std::pair<size_t, size_t>> best;
    for (size_t start = 0; start < hashed.size();) {
      size_t end = start + 1;
      while (end < hashed.size() && hashed[end].first == hashed[start].first) ++end;
      for (size_t a = start; a < end; ++a) {
        for (size_t b = a + 1; b < end; ++b) {
          size_t i = hashed[a].second, j = hashed[b].second;
          // Later b only give larger j within a group, so no pair found there can improve on best.
          if (best && j >= best->second) break;
          if (Equal(items[i], items[j])) best = std::pair{i, j};
        }
      }
      start = end;
    }
    return best;
  }

  void Add(Kind kind, const std::string& ptr, std::vector<std::string> params,
           std::string message) {
    if (out_) out_->push_back({kind, ptr, std::move(params), std::move(message)});
  }

  std::vector<Failure>* out_;
};

}  // namespace

struct Schema::Node {
  // Schema holds this through shared_ptr, so copies of a Schema share one compiled Rule tree.
  std::unique_ptr<const Rule> rule;
};

base::Result<Schema> Schema::Compile(std::string_view text) {
  Reader reader;
  bool parsed = false;
  try {
    // sax_parse returns false when the input is malformed or a Reader callback refuses; exceptions
    // are caught too and their text kept.
    parsed = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& ex) {
    reader.error = ex.what();
  }
  if (!parsed) {
    // A failed parse that left no message is reported as "not JSON".
    return base::Errorf("reading schema: %s", reader.error.empty() ? "not JSON" : reader.error);
  }
  auto node = Compiler().Compile(reader.root, "");
  if (!node.ok()) return base::Errorf("compiling schema: %w", node.error());
  Schema schema;
  schema.root_ = std::make_shared<const Node>(Node{std::move(*node)});
  return schema;
}

std::vector<Failure> Schema::Validate(const base::Json& instance) const {
  std::vector<Failure> out;
  // A default-constructed Schema has no root: Validate reports nothing and Valid accepts
  // everything.
  if (!root_) return out;
  std::string ptr;
  Walker(&out).Walk(*root_->rule, instance, ptr);
  return out;
}

bool Schema::Valid(const base::Json& instance) const {
  if (!root_) return true;
  std::string ptr;
  return Walker(nullptr).Walk(*root_->rule, instance, ptr);
}

}  // namespace tv::jsonschema
