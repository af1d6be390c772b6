// Parameter values of the format-3/4 tool-call parser, and the JSON completeness test it uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenlo::parsing {

// The byte offset in `text` just past the character after which `prefix` followed by the text so
// far is exactly one complete JSON value; nullopt when no character of `text` completes one. One
// pass over both strings. The parser keeps the scanner state itself rather than a prefix.
std::optional<std::size_t> find_valid_json_value(std::string_view prefix, std::string_view text);

} // namespace quenlo::parsing
