// Parsing JSON text into a value, for every part of the library that reads JSON from outside.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json.h"
#include "json/reader.h"

namespace quenlo::json {

// Parses one complete JSON value. Beyond the JSON grammar it refuses, with a reading error:
// - a key given twice in one object ("duplicate field `k`" at the object's path), since keeping
//   either value would silently drop the other;
// - an integer literal outside the signed and unsigned 64-bit ranges ("JSON number out of range"),
//   which would otherwise turn into an inexact floating-point number;
// - nesting deeper than MAX_JSON_DEPTH (json/reader.h).
// Syntax errors, invalid UTF-8 included, carry the line and column instead of a path.
ReadResult<Json> parse_json(std::string_view text);

} // namespace quenlo::json
