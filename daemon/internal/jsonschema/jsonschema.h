#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

// Package jsonschema validates JSON documents against the subset of JSON
// Schema (2020-12 semantics) that the system's own schemas use. A schema that
// uses any other assertion keyword fails to compile, so nothing is silently
// under-checked.
namespace tv::jsonschema {

// Kind names the assertion a leaf failure comes from.
enum class Kind {
  kFalseSchema,  // a `false` schema (an extra member under additionalProperties: false is
                 // kAdditionalProperties)
  kType,
  kConst,
  kEnum,
  kMinimum,
  kMaximum,
  kMinLength,
  kMaxLength,
  kPattern,
  kRequired,
  kAdditionalProperties,
  kUniqueItems,
  kOneOf,
};

// Failure is one leaf failure. Failures come in document order of the instance walk.
struct Failure {
  Kind kind;
  std::string pointer;  // the instance location, RFC 6901; "" for the root
  // Parameters by kind:
  //   kType: the allowed type names in the schema's order ("string", "null", ...)
  //   kRequired: the missing member names, in the schema's "required" order
  //   kAdditionalProperties: the unexpected member names, in instance order (one failure for all)
  //   kEnum: the allowed values in plain printed form: text without quotes, numbers exactly as the
  //          schema spells them ("0.25", "1e3"), other values as compact JSON
  //   kMinimum, kMaximum: one entry, the bound's decimal text exactly as written in the schema
  //   kMinLength, kMaxLength: one entry, the bound in decimal
  //   kOneOf: one entry, the number of alternatives that matched ("0", "2", ...)
  //   others: empty
  std::vector<std::string> params;
  std::string message;  // the validator's own English description of the failure
};

// Schema is a compiled schema; cheap to copy, immutable, safe to share between threads.
// A default-constructed Schema accepts everything.
class Schema {
 public:
  // Compile reads schema text. Errors: not JSON; a keyword outside the supported subset ($ref,
  // allOf, anyOf, not, if, ...), a malformed keyword value, a pattern RE2 refuses.
  static base::Result<Schema> Compile(std::string_view text);
  // Validate checks an instance; an empty list means valid. Deeply nested instances are safe:
  // nothing recurses per level of the instance alone.
  std::vector<Failure> Validate(const base::Json& instance) const;
  // Valid is Validate(instance).empty(), possibly faster.
  bool Valid(const base::Json& instance) const;

 private:
  struct Node;
  std::shared_ptr<const Node> root_;
};

// EscapePointerToken escapes a member name for a JSON Pointer (RFC 6901) in
// one pass: "~" becomes "~0", then "/" becomes "~1".
std::string EscapePointerToken(std::string_view name);

}  // namespace tv::jsonschema
