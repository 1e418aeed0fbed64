// Strict decoding of manifest files: every key must map to a field (exactly,
// or under simple case folding), and a value of the wrong type is an error.

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

#include "base/strings.h"
#include "base/unicode.h"
#include "detect/manifest.h"

namespace tv::detect {

namespace {

// A key nobody mapped, with its place in the document for ordering.
struct Unmapped {
  // line and column are the key's source position. decodeRuleSet sorts the unmapped keys by this
  // pair, so the error lists them in document order even though unmapNested records nested keys in
  // table iteration order.
  uint32_t line;
  uint32_t column;
  // path is the dotted key path from the root, such as "rules.foo". Array elements add no index,
  // so the same key in two elements of one array gets the same path.
  std::string path;
};

// typeName gives the type word used in type errors. Date, time and date-time all read "datetime",
// and a node of type none falls through to "none".
std::string_view typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "none";
}

// With an empty path the key stands alone, so join("", "rules") is "rules" and join("rules", "id")
// is "rules.id".
std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

// Decoder carries state through the whole recursive decode. err holds the first type error, and
// fields checks it after each field so decoding stops there. Unknown keys are only collected in
// unmapped and reported by decodeRuleSet at the end.
class Decoder {
 public:
  base::Error err;  // the first type error; decoding stops there
  std::vector<Unmapped> unmapped;

  // The message gives the node's line, the full dotted path and the wanted type, for example
  // "destination has type boolean".
  base::Error typeError(const toml::node& node, std::string_view path, std::string_view want) {
    return base::Errorf(
        "toml: line %d (last key %q): incompatible types: TOML value has type %s; destination "
        "has type %s",
        node.source().begin.line, path, typeName(node), want);
  }

  // The scalar decoders leave out untouched on a type mismatch and only set err.
  void str(const toml::node& node, std::string_view path, std::string& out) {
    if (const auto* v = node.as_string()) {
      out = v->get();
    } else {
      err = typeError(node, path, "string");
    }
  }
  void integer(const toml::node& node, std::string_view path, int64_t& out) {
    if (const auto* v = node.as_integer()) {
      out = v->get();
    } else {
      err = typeError(node, path, "integer");
    }
  }
  void boolean(const toml::node& node, std::string_view path, bool& out) {
    if (const auto* v = node.as_boolean()) {
      out = v->get();
    } else {
      err = typeError(node, path, "boolean");
    }
  }
  // out is cleared before filling, so the array replaces any earlier value. A non-string element
  // stops decoding with out holding the elements before it, and the error names "string" rather
  // than the array type.
  void strings(const toml::node& node, std::string_view path, std::vector<std::string>& out) {
    const toml::array* arr = node.as_array();
    if (arr == nullptr) {
      err = typeError(node, path, "array of strings");
      return;
    }
    out.clear();
    for (const toml::node& item : *arr) {
      const auto* v = item.as_string();
      if (v == nullptr) {
        err = typeError(item, path, "string");
        return;
      }
      out.push_back(v->get());
    }
  }
  // tables decodes an array of tables, each element by decode_one.
  template <typename T, typename F>
  void tables(const toml::node& node, std::string_view path, std::vector<T>& out, F decode_one) {
    // A non-array value or a non-table element sets err. Each element is appended first, then
    // decode_one fills out.back().
    const toml::array* arr = node.as_array();
    if (arr == nullptr) {
      err = typeError(node, path, "array of tables");
      return;
    }
    out.clear();
    for (const toml::node& item : *arr) {
      const toml::table* t = item.as_table();
      if (t == nullptr) {
        err = typeError(item, path, "table");
        return;
      }
      out.emplace_back();
      // decode_one gets the array's path, not an indexed one, so keys inside each element read
      // like "rules.id".
      decode_one(*t, path, out.back());
      if (err) return;
    }
  }

  // fields walks the keys of table in document order and hands each to
  // decode_field with the index of the name it maps to. A key maps to a name
  // equal to it, or failing that equal under case folding; a folded key
  // gives way to an exact one for the same name.
  void fields(
      const toml::table& table, std::string_view path, std::span<const std::string_view> names,
      const std::function<void(size_t, const toml::node&, const std::string&)>& decode_field) {
    // Keys are visited in source order, so the first type error reported is the earliest one in
    // the file.
    for (const auto& [key, node] : inDocumentOrder(table)) {
      const std::string key_path = join(path, key->str());
      std::optional<size_t> field;
      // The exact match is tried first. The folded scan below runs only when it found nothing and
      // stops at the first name that folds equal.
      for (size_t i = 0; i < names.size() && !field; ++i) {
        if (names[i] == key->str()) field = i;
      }
      bool shadowed = false;
      for (size_t i = 0; i < names.size() && !field; ++i) {
        if (base::EqualFold(names[i], key->str())) {
          field = i;
          // The field is shadowed when the table also holds the exact spelling. With both "ID" and
          // "id" present, "ID" is skipped, so "id" alone sets the field whatever their order. Two
          // folded spellings with no exact one both decode, and the later one in the file wins.
          shadowed = table.contains(names[i]);
        }
      }
      // An unknown key is recorded with its whole subtree, and decoding goes on with the next key.
      if (!field) {
        unmap(*key, *node, key_path);
        continue;
      }
      if (shadowed) continue;
      decode_field(*field, *node, key_path);
      if (err) return;
    }
  }

 private:
  // The pairs are sorted by each key's source position, because table iteration does not follow
  // the document. stable_sort keeps the iteration order for equal positions.
  static std::vector<std::pair<const toml::key*, const toml::node*>> inDocumentOrder(
      const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const toml::source_position& pa = a.first->source().begin;
      const toml::source_position& pb = b.first->source().begin;
      return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });
    return entries;
  }

  // unmap records an unmapped key and every key beneath it.
  void unmap(const toml::key& key, const toml::node& node, const std::string& path) {
    unmapped.push_back({key.source().begin.line, key.source().begin.column, path});
    unmapNested(node, path);
  }
  // Arrays are walked through, so tables inside an unknown array of tables are reported under the
  // array's path. Scalars add nothing.
  void unmapNested(const toml::node& node, const std::string& path) {
    if (const toml::table* t = node.as_table()) {
      for (const auto& [key, child] : *t) unmap(key, child, join(path, key.str()));
    } else if (const toml::array* arr = node.as_array()) {
      for (const toml::node& item : *arr) unmapNested(item, path);
    }
  }
};

// The order here fixes the indices gateField switches on. kRuleKeys starts with the same six
// names, so rule indices below kGateKeyCount are gate fields.
constexpr std::string_view kGateKeys[] = {"contains", "regex", "line_regex", "all", "any", "not"};
constexpr size_t kGateKeyCount = std::size(kGateKeys);

// Declared ahead because gateField and decodeGate call each other for nested gates.
void decodeGate(Decoder& d, const toml::table& table, std::string_view path, Gate& gate);

// gateField decodes field i of kGateKeys into gate.
void gateField(Decoder& d, size_t i, const toml::node& node, const std::string& path, Gate& gate) {
  // nested decodes each element of all, any and not with the same Decoder. Errors and unknown keys
  // from any depth therefore land in one place.
  auto nested = [&d](const toml::table& t, std::string_view p, Gate& g) { decodeGate(d, t, p, g); };
  switch (i) {
    case 0:
      return d.strings(node, path, gate.contains);
    case 1:
      return d.strings(node, path, gate.regex);
    case 2:
      return d.strings(node, path, gate.line_regex);
    case 3:
      return d.tables(node, path, gate.all, nested);
    case 4:
      return d.tables(node, path, gate.any, nested);
    // The default case is index 5, "not".
    default:
      return d.tables(node, path, gate.not_, nested);
  }
}

void decodeGate(Decoder& d, const toml::table& table, std::string_view path, Gate& gate) {
  d.fields(table, path, kGateKeys, [&](size_t i, const toml::node& node, const std::string& p) {
    gateField(d, i, node, p, gate);
  });
}

void decodeRule(Decoder& d, const toml::table& table, std::string_view path, RawRule& rule) {
  static constexpr std::string_view kRuleKeys[] = {
      "contains",     "regex",           "line_regex",      "all",
      "any",
      "not",  // the rule's own gate
      "id",           "state",           "priority",        "region",
      "visible_idle", "visible_blocker", "visible_working", "skip_state_update"};
  d.fields(table, path, kRuleKeys, [&](size_t i, const toml::node& node, const std::string& p) {
    // Gate keys go to gateField with the rule itself as the Gate. For the other keys the index is
    // shifted, so "id" at index 6 becomes 6 - 6 = 0 and sets rule.id.
    if (i < kGateKeyCount) return gateField(d, i, node, p, rule);
    switch (i - kGateKeyCount) {
      case 0:
        return d.str(node, p, rule.id);
      case 1:
        return d.str(node, p, rule.state);
      case 2:
        return d.integer(node, p, rule.priority);
      case 3:
        return d.str(node, p, rule.region);
      case 4:
        return d.boolean(node, p, rule.visible_idle);
      case 5:
        return d.boolean(node, p, rule.visible_blocker);
      case 6:
        return d.boolean(node, p, rule.visible_working);
      default:
        return d.boolean(node, p, rule.skip_state_update);
    }
  });
}

}  // namespace

// A TOML syntax error is returned with its line and column. Otherwise the top-level keys are
// decoded into a fresh RawRuleSet, and "rules" recurses through decodeRule and decodeGate.
base::Result<RawRuleSet> decodeRuleSet(std::string_view data) {
  toml::table doc;
  try {
    doc = toml::parse(data);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line %d (column %d): %s", e.source().begin.line,
                        e.source().begin.column, e.description());
  }
  static constexpr std::string_view kTopKeys[] = {"id",         "version", "min_engine_version",
                                                  "updated_at", "aliases", "rules"};
  RawRuleSet raw;
  Decoder d;
  d.fields(doc, "", kTopKeys, [&](size_t i, const toml::node& node, const std::string& p) {
    switch (i) {
      case 0:
        return d.str(node, p, raw.id);
      case 1:
        return d.str(node, p, raw.version);
      case 2:
        return d.integer(node, p, raw.min_engine_version);
      case 3:
        return d.str(node, p, raw.updated_at);
      case 4:
        return d.strings(node, p, raw.aliases);
      default:
        // The default case is index 5, "rules", an array of tables where each element is one rule.
        return d.tables(node, p, raw.rules,
                        [&d](const toml::table& t, std::string_view path, RawRule& rule) {
                          decodeRule(d, t, path, rule);
                        });
    }
  });
  // A type error is returned alone, even when unknown keys were seen before it.
  if (d.err) return d.err;
  if (!d.unmapped.empty()) {
    // All unknown keys are reported together in source order, for example "unknown fields:
    // rules.foo, extra".
    std::stable_sort(d.unmapped.begin(), d.unmapped.end(),
                     [](const Unmapped& a, const Unmapped& b) {
                       return std::tie(a.line, a.column) < std::tie(b.line, b.column);
                     });
    std::vector<std::string> paths;
    for (const Unmapped& u : d.unmapped) paths.push_back(u.path);
    return base::Errorf("unknown fields: %s", base::Join(paths, ", "));
  }
  return raw;
}

}  // namespace tv::detect
