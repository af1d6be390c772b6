// Reading JSON text into a value with a bound on nesting, so that no later walk over the value
// (copying, comparing, converting) can recurse deeper than the library allows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "json/json.h"
#include "json/write.h"

namespace quenlo::json {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses `text` as exactly one JSON value (surrounding whitespace allowed) into `out`. A key given
// twice keeps its first position and takes the last value. Fails with the parser's message
// ("parse error at line 1, column 3: ...") or, past `max_depth` levels, with
// "nesting exceeds 512 levels".
std::optional<JsonError> parse_json(std::string_view text, Json& out,
                                    std::size_t max_depth = MAX_JSON_DEPTH);

} // namespace quenlo::json
