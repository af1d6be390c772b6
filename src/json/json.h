// The JSON value type of the library: objects keep the insertion order of their keys.
#pragma once

#include <nlohmann/json.hpp>

namespace quenlo::json {

using Json = nlohmann::ordered_json;

} // namespace quenlo::json
