#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::provider {

// ValidateConfig checks a configuration (raw JSON text) against a provider's
// JSON Schema, compiled anew on every call. An empty or blank schema accepts
// everything; a blank configuration is checked as {}. Every refusal is a
// ValidationError: "workstream type has an invalid schema", "configuration
// is not valid JSON" (both without fields), or "configuration is invalid"
// with a reason per JSON Pointer ("/" for the whole configuration).
base::Error ValidateConfig(std::string_view schema, std::string_view config);

// WithoutDefaults gives the launch configuration to record for restarts:
// within the schema's top-level object groups (a "type" of exactly "object"
// with "properties"), members that merely repeat their schema default, and
// were not set to that value in previous, are dropped, recursively; nested
// groups left empty go. Changed configurations are written compact with
// sorted keys; otherwise, and whenever something cannot be read, config
// comes back byte for byte.
std::string WithoutDefaults(std::string_view schema, std::string_view config,
                            std::string_view previous);

// RatString writes a decimal number's text ("0.25", "-1.5e2") as an exact
// fraction in lowest terms: "1/4", "-150"; text that is not a decimal
// number, or whose exponent is out of reach, comes back unchanged.
std::string RatString(std::string_view decimal);

}  // namespace tv::provider
