#include "jsonschema/jsonschema.h"

#include <nlohmann/json.hpp>

namespace tv::jsonschema {

struct Schema::Node {};

base::Result<Schema> Schema::Compile(std::string_view text) {
  (void)text;
  return base::Error::New("jsonschema: not built yet");
}

std::vector<Failure> Schema::Validate(const base::Json& instance) const {
  (void)instance;
  return {};
}

bool Schema::Valid(const base::Json& instance) const { return Validate(instance).empty(); }

}  // namespace tv::jsonschema
