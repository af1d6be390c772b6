// JSON spelling for prompts: compact JSON spaced the way Python's default JSON output is.
#pragma once

#include <string>
#include <string_view>

namespace quenlo::json {

// Copies compact JSON text and writes one blank after every "," and ":" outside strings.
// Whitespace already present is kept, so apply it to compact output only.
std::string add_spaces_to_json_encoding(std::string_view json);

} // namespace quenlo::json
