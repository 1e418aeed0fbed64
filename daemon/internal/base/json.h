#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tv::base {

// Json is the one JSON value type. Objects keep their keys in insertion
// order, so records serialise their members in declaration order.
// Headers include this file only; the full nlohmann header stays in .cpp files.
using Json = nlohmann::ordered_json;

}  // namespace tv::base
